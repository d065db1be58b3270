#include "tarn/daemon/router.hpp"

#include "tarn/base/log.hpp"
#include "tarn/base/text.hpp"
#include "tarn/daemon/connection_server.hpp"
#include "tarn/daemon/metafs.hpp"
#include "tarn/dav/handler.hpp"
#include "tarn/dav/target.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string>

namespace tarn::daemon {

namespace {

// A plain-text refusal that says why.
http::Response refusal(int status, std::string_view reason) {
  auto r = http::simple_response(
      status, fmt::format("{} {}: {}\n", status, http::reason_phrase(status), reason));
  r.headers.set("Content-Type", "text/plain; charset=utf-8");
  return r;
}

// What a path that names no mount gets. Reading it: 404 "not found".
// Making something there: the root is no folder of the device; a name
// right below it would be a new mount (403), anything deeper lies in a
// folder that is not there (409, RFC 4918 sections 9.3.1 and 9.7.1).
http::Response no_mount(std::string_view method, std::string_view path) {
  bool makes = method == "PUT" || method == "MKCOL" || method == "LOCK";
  if (!makes) return http::simple_response(404, "not found");
  std::string_view rest = path.substr(std::min(path.size(), path.find('/')));
  if (rest.empty() || rest == "/") {
    return refusal(403, "the root holds only the mounts: files and folders go inside one of them");
  }
  return refusal(409, "there is no mount of that name at the root");
}

}  // namespace

std::optional<std::string> destination_path(const http::Request& request) {
  auto header = request.headers.get("destination");
  if (!header) return std::nullopt;
  std::string_view dest = *header;
  for (std::string_view scheme : {"http://", "https://"}) {
    if (dest.size() < scheme.size() || !ascii_iequals(dest.substr(0, scheme.size()), scheme)) continue;
    std::string_view rest = dest.substr(scheme.size());
    auto slash = rest.find('/');
    if (!dav::names_this_server(scheme.substr(0, scheme.size() - 3), rest.substr(0, slash),
                                request)) {
      return std::nullopt;
    }
    dest = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
    break;
  }
  if (!dest.starts_with('/')) return std::nullopt;
  return std::string(routing_path(dest));
}

std::string_view routing_path(std::string_view target) {
  // A target that starts with its query has an empty path, which reads as
  // "/"; either way the routing path is empty.
  std::string_view path = target.substr(0, target.find('?'));
  path = trim_unicode(path);
  if (path.starts_with('/')) path.remove_prefix(1);
  return path;
}

std::optional<std::string> mount_segment(std::string_view routing_path) {
  std::string_view raw = routing_path.substr(0, routing_path.find('/'));
  std::string name;
  name.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '%') {
      name.push_back(raw[i]);
      continue;
    }
    if (i + 2 >= raw.size()) return std::nullopt;
    int hi = hex_digit(raw[i + 1]), lo = hex_digit(raw[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    name.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return name;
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

  // A name equal to the whole first segment, looked up, never scanned: the
  // answer cannot depend on the table's order, and "X" does not catch "/XY".
  std::shared_ptr<http::Handler> chosen;
  // A COPY or MOVE into another mount: that mount's handler, or why not.
  std::shared_ptr<http::Handler> across;
  std::optional<http::Response> refused;
  if (auto name = mount_segment(path)) {
    auto table = co_await mounts_.read();
    if (auto it = table->find(*name); it != table->end()) {
      TARN_DEBUG(kServerTarget, "{} -> real FS {}", path, it->first);
      chosen = it->second;
      auto dest = request.method == "COPY" || request.method == "MOVE" ? destination_path(request)
                                                                       : std::nullopt;
      auto dest_name = dest ? mount_segment(*dest) : std::nullopt;
      if (dest_name && *dest_name != *name) {
        if (auto d = table->find(*dest_name); d != table->end()) {
          TARN_DEBUG(kServerTarget, "{} -> real FS {} across to {}", path, it->first, d->first);
          across = d->second;
        } else {
          // Nothing can be put beside the mounts, nor in one that is not
          // there: the same answers as a PUT there gets.
          refused = no_mount("PUT", *dest);
        }
      }
    }
  }
  // The table is free again here: the handler below may read an upload for
  // an hour, and a reload must not wait for it.
  http::Response response;
  if (refused) {
    response = std::move(*refused);
  } else if (chosen && across) {
    // Both trees are the daemon's own handlers, which carry the request out
    // between their two file systems.
    auto from = std::dynamic_pointer_cast<dav::DavHandler>(chosen);
    auto to = std::dynamic_pointer_cast<dav::DavHandler>(across);
    auto parsed = dav::parse_request(request);
    if (from && to && parsed) {
      response = co_await from->copy_move_into(std::move(request), std::move(*parsed), *to);
    } else if (from && to) {
      response = co_await from->handle(std::move(request));
    } else {
      response = refusal(502, "the destination is served apart from the source");
    }
  } else if (chosen) {
    response = co_await chosen->handle(std::move(request));
  } else {
    response = no_mount(request.method, path);
  }
  TARN_DEBUG(kServerTarget, "{} -> {} {}", request_text, response.status,
             http::reason_phrase(response.status));
  co_return response;
}

std::shared_ptr<http::Handler> request_router(const DevicePaths& paths) {
  return std::make_shared<RequestRouter>(DAV_MOUNTS,
                                         [home = paths.mobile] { return metafs(home); });
}

}  // namespace tarn::daemon
