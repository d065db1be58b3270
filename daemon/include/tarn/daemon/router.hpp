// The request handler of the connection server: picks, from the request
// path alone, the handler that answers. The root goes to the root view, a
// path whose first segment is a mount's name to that mount's handler,
// anything else gets 404 "not found".
#pragma once

#include "tarn/base/http.hpp"
#include "tarn/base/rwlock.hpp"
#include "tarn/daemon/mounts.hpp"
#include "tarn/daemon/paths.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tarn::daemon {

// The path a request is routed by: the target's path without the query,
// Unicode white space trimmed from both ends, one leading "/" removed.
// Empty for the root (a target without a path included).
std::string_view routing_path(std::string_view target);

// The mount name a routing path asks for: its first segment (up to the
// first "/"), percent-decoded, because clients escape every byte outside
// ASCII ("%C3%89crits" is "Écrits"; raw UTF-8 decodes to itself). Nothing
// when an escape is not "%" and two hex digits: no mount can match then.
std::optional<std::string> mount_segment(std::string_view routing_path);

// Where a COPY or MOVE sends its resource, as a routing path: the path of
// its Destination header when that names this server (an absolute path, or
// an absolute URI of the request's own authority, as the handler reads it:
// dav::names_this_server). Nothing without the header, for another server,
// or for a value that is no such URI.
std::optional<std::string> destination_path(const http::Request& request);

class RequestRouter final : public http::Handler {
 public:
  // `root` yields the root view's handler when a root request needs it.
  RequestRouter(RwLock<MountTable>& mounts, std::function<std::shared_ptr<http::Handler>()> root)
      : mounts_(mounts), root_(std::move(root)) {}

  // The mount whose name equals the first segment answers; the request
  // reaches it unchanged, mount name and all. The table's read lock is held
  // only to take that mount's handler: the handler then reads the body and
  // streams its answer without it, so a reload swaps the table at once
  // while running requests finish on the handler they started with, and
  // the lock's 32 places bound dispatch, never transfers.
  //
  // A COPY or MOVE whose Destination lies in another mount is carried out
  // by the source's handler into the destination's, across their two file
  // systems; one whose Destination lies beside the mounts or in a mount
  // that is not there is refused as a PUT there would be.
  Task<http::Response> handle(http::Request request) override;

 private:
  RwLock<MountTable>& mounts_;
  std::function<std::shared_ptr<http::Handler>()> root_;
};

// The daemon's router: DAV_MOUNTS and METAFS, whose free space is that of
// the mobile user's home.
std::shared_ptr<http::Handler> request_router(const DevicePaths& paths);

}  // namespace tarn::daemon
