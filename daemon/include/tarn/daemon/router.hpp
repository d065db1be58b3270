// The request handler of the connection server: picks, from the request
// path alone, the handler that answers. The root goes to the root view, a
// path whose first segment is a mount's name to that mount's handler,
// anything else gets 404 "not found".
#pragma once

#include "tarn/base/http.hpp"
#include "tarn/base/rwlock.hpp"
#include "tarn/daemon/mounts.hpp"
#include "tarn/daemon/paths.hpp"
#include "tarn/dav/handler.hpp"
#include "tarn/dav/target.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tarn::daemon {

// The mount name a path asks for: its first segment, decoded (clients
// escape every byte outside ASCII: "/%C3%89crits" asks for "Écrits", and
// so does raw UTF-8). Nothing for the root, and for a path whose first
// segment is empty ("//x"): no name stands at its front.
std::optional<std::string_view> mount_name(const dav::UrlPath& url);

class RequestRouter final : public http::Handler {
 public:
  // `root` yields the root view's handler when a root request needs it.
  RequestRouter(RwLock<MountTable>& mounts, std::function<std::shared_ptr<dav::DavHandler>()> root)
      : mounts_(mounts), root_(std::move(root)) {}

  // The target and a COPY's or MOVE's Destination are parsed once, here;
  // the handler serves the request by that parse. A target that does not
  // parse is answered 400. The mount whose name equals the first segment
  // answers. The table's read lock is held only to take that mount's
  // handler: the handler then reads the body and streams its answer
  // without it, so a reload swaps the table at once while running requests
  // finish on the handler they started with, and the lock's 32 places
  // bound dispatch, never transfers.
  //
  // A COPY or MOVE whose Destination lies in another mount is carried out
  // by the source's handler into the destination's, across their two file
  // systems; one whose Destination lies beside the mounts or in a mount
  // that is not there is refused as a PUT there would be.
  Task<http::Response> handle(http::Request request) override;

 private:
  RwLock<MountTable>& mounts_;
  std::function<std::shared_ptr<dav::DavHandler>()> root_;
};

// The daemon's router: DAV_MOUNTS and METAFS, whose free space is that of
// the mobile user's home.
std::shared_ptr<http::Handler> request_router(const DevicePaths& paths);

}  // namespace tarn::daemon
