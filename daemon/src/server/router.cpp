#include "tarn/daemon/router.hpp"

#include "tarn/base/log.hpp"
#include "tarn/base/text.hpp"
#include "tarn/daemon/metafs.hpp"
#include "tarn/daemon/server.hpp"

#include <string>

namespace tarn::daemon {

std::string_view routing_path(std::string_view target) {
  // A target that starts with its query has an empty path, which reads as
  // "/"; either way the routing path is empty.
  std::string_view path = target.substr(0, target.find('?'));
  path = trim_unicode(path);
  if (path.starts_with('/')) path.remove_prefix(1);
  return path;
}

Task<http::Response> RequestRouter::handle(http::Request request) {
  // Only built when it will be logged: most requests never are.
  std::string request_text;
  if (log::passes(log::Level::Debug)) request_text = request.peer + " -> " + request.uri();
  // Copied: the request, and so its target, moves on to the handler.
  std::string path(routing_path(request.target));

  if (path.empty()) {
    TARN_DEBUG(kServerTarget, "{} -> MetaFS", path);
    // Named first: g++ 12 mishandles temporaries inside a co_await.
    auto root = root_();
    co_return co_await root->handle(std::move(request));
  }

  auto table = co_await mounts_.read();
  std::shared_ptr<http::Handler> chosen;
  for (const auto& [name, handler] : *table) {
    if (path.starts_with(name)) {
      TARN_DEBUG(kServerTarget, "{} -> real FS {}", path, name);
      chosen = handler;
      break;
    }
  }
  // (No conditional operator around the awaitable: g++ 12 mishandles the
  // branch it did not take.)
  http::Response response;
  if (chosen) {
    response = co_await chosen->handle(std::move(request));
  } else {
    response = http::simple_response(404, "not found");
  }
  TARN_DEBUG(kServerTarget, "{} -> {} {}", request_text, response.status,
             http::reason_phrase(response.status));
  table.release();
  co_return response;
}

std::shared_ptr<http::Handler> request_router() {
  return std::make_shared<RequestRouter>(DAV_MOUNTS, [] { return metafs(); });
}

}  // namespace tarn::daemon
