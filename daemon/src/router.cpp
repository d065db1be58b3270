#include "tarn/daemon/router.hpp"

#include "tarn/base/log.hpp"
#include "tarn/daemon/connection_server.hpp"
#include "tarn/daemon/metafs.hpp"
#include "tarn/dav/error_page.hpp"

#include <fmt/format.h>

#include <string>

namespace tarn::daemon {

namespace {

// A plain-text refusal that says why, or only its status line.
http::Response refusal(int status, std::string_view reason = {}) {
  auto r = http::simple_response(
      status, reason.empty()
                  ? fmt::format("{} {}\n", status, http::reason_phrase(status))
                  : fmt::format("{} {}: {}\n", status, http::reason_phrase(status), reason));
  r.headers.set("Content-Type", "text/plain; charset=utf-8");
  return r;
}

// What a path that names no mount gets. Reading it: 404 "not found".
// Making something there: the root is no folder of the device; a name
// right below it would be a new mount (403), anything deeper lies in a
// folder that is not there (409, RFC 4918 sections 9.3.1 and 9.7.1).
http::Response no_mount(std::string_view method, const dav::DavPath& path) {
  bool makes = method == "PUT" || method == "MKCOL" || method == "LOCK";
  if (!makes) return http::simple_response(404, "not found");
  if (path.segments().size() <= 1) {
    return refusal(403, "the root holds only the mounts: files and folders go inside one of them");
  }
  return refusal(409, "there is no mount of that name at the root");
}

// The path as the log shows it: without its leading "/", escaped as in a
// URL, so that no byte a client sent can break the line.
std::string shown(const dav::UrlPath& url) {
  std::string text = url.path.url().substr(1);
  if (url.trailing_slash && !text.empty()) text.push_back('/');
  return text;
}

}  // namespace

std::optional<std::string_view> mount_name(const dav::UrlPath& url) {
  if (url.empty_first_segment || url.path.is_root()) return std::nullopt;
  return url.path.segments().front();
}

Task<http::Response> RequestRouter::handle(http::Request request) {
  // Only built when it will be logged: most requests never are.
  std::string request_text;
  if (log::passes(log::Level::Debug)) request_text = request.peer + " -> " + request.uri();
  auto parsed = dav::parse_request(request);
  if (!parsed) {
    TARN_DEBUG(kServerTarget, "{} -> 400 Bad Request", request_text);
    co_return refusal(400);
  }
  const dav::UrlPath& url = parsed->target.url;

  if (url.path.is_root() && !url.empty_first_segment) {
    TARN_DEBUG(kServerTarget, "{} -> MetaFS", shown(url));
    // Named first: g++ 12 mishandles temporaries inside a co_await.
    auto root = root_();
    co_return co_await root->serve_within(std::move(request), std::move(*parsed));
  }

  // A name equal to the whole first segment, looked up, never scanned: the
  // answer cannot depend on the table's order, and "X" does not catch "/XY".
  std::shared_ptr<dav::DavHandler> chosen;
  // A COPY or MOVE into another mount: that mount's handler, or why not.
  std::shared_ptr<dav::DavHandler> across;
  std::optional<http::Response> refused;
  if (auto name = mount_name(url)) {
    auto table = co_await mounts_.read();
    if (auto it = table->find(std::string(*name)); it != table->end()) {
      TARN_DEBUG(kServerTarget, "{} -> real FS {}", shown(url), it->first);
      chosen = it->second;
      // A Destination of another server or none at all is the handler's
      // to answer.
      const auto& dest = parsed->destination;
      if (dest && dest->url) {
        auto dest_name = mount_name(*dest->url);
        if (dest_name != name) {
          auto d = dest_name ? table->find(std::string(*dest_name)) : table->end();
          if (d != table->end()) {
            TARN_DEBUG(kServerTarget, "{} -> real FS {} across to {}", shown(url), it->first,
                       d->first);
            across = d->second;
          } else {
            // Nothing can be put beside the mounts, nor in one that is not
            // there: the same answers as a PUT there gets.
            refused = no_mount("PUT", dest->url->path);
          }
        }
      }
    }
  }
  // The table is free again here: the handler below may read an upload for
  // an hour, and a reload must not wait for it.
  http::Response response;
  // What the router's own refusals need to become a browser's page (the
  // handlers make theirs): the request goes to a handler below.
  std::string method = request.method, target = request.target;
  std::string accept(request.headers.get("accept").value_or(""));
  bool own = false;
  if (refused) {
    response = std::move(*refused);
    own = true;
  } else if (across) {
    // Both trees are the daemon's own handlers, which carry the request out
    // between their two file systems.
    response = co_await chosen->copy_move_into(std::move(request), std::move(*parsed), *across);
  } else if (chosen) {
    response = co_await chosen->serve_within(std::move(request), std::move(*parsed));
  } else {
    response = no_mount(request.method, url.path);
    own = true;
  }
  TARN_DEBUG(kServerTarget, "{} -> {} {}", request_text, response.status,
             http::reason_phrase(response.status));
  if (own) response = co_await dav::error_page_for(method, accept, target, std::move(response));
  co_return response;
}

std::shared_ptr<http::Handler> request_router(const DevicePaths& paths) {
  return std::make_shared<RequestRouter>(DAV_MOUNTS,
                                         [home = paths.mobile] { return metafs(home); });
}

}  // namespace tarn::daemon
