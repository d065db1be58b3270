// The request handler of the connection server: picks, from the request
// path alone, the handler that answers. The root goes to the root view,
// a path that starts with a mount's name to that mount's handler, anything
// else gets 404 "not found".
#pragma once

#include "tarn/base/http.hpp"
#include "tarn/base/rwlock.hpp"
#include "tarn/daemon/mounts.hpp"

#include <functional>
#include <memory>
#include <string_view>

namespace tarn::daemon {

// The path a request is routed by: the target's path without the query,
// Unicode white space trimmed from both ends, one leading "/" removed. The
// bytes are those of the request: nothing is decoded or folded. Empty for
// the root (a target without a path included).
std::string_view routing_path(std::string_view target);

class RequestRouter final : public http::Handler {
 public:
  // `root` yields the root view's handler when a root request needs it.
  RequestRouter(RwLock<MountTable>& mounts, std::function<std::shared_ptr<http::Handler>()> root)
      : mounts_(mounts), root_(std::move(root)) {}

  // A mount request holds the table's read lock until its handler has
  // returned the response (not while the body streams), so a reload waits
  // for the mount requests in flight. The first mount, in the table's
  // order, whose name is a byte prefix of the routing path answers; the
  // request reaches it unchanged, mount name and all.
  Task<http::Response> handle(http::Request request) override;

 private:
  RwLock<MountTable>& mounts_;
  std::function<std::shared_ptr<http::Handler>()> root_;
};

// The daemon's router: DAV_MOUNTS and METAFS.
std::shared_ptr<http::Handler> request_router();

}  // namespace tarn::daemon
