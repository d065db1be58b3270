/*
 * Builds one request by hand, awaits the handler's answer and reads its body whole, so that a test
 * gets a plain Reply by value. The text version only wraps its string as a body and goes through
 * call_with_body. Statuses are handed back, not judged.
 */
#include "support.hpp"

#include <cstdlib>
#include <filesystem>

namespace tarn::dav::testing {

Reply call_with_body(http::Handler& h, std::string method, std::string target, HeaderList headers,
                     std::unique_ptr<http::Body> body) {
  return run_task([&]() -> Task<Reply> {
    http::Request req;
    req.method = std::move(method);
    req.target = std::move(target);
    req.scheme = "http";
    req.authority = "device.test:8080";
    req.peer = "127.0.0.1:1";
    for (auto& [k, v] : headers) req.headers.add(k, v);
    req.body = std::move(body);
    auto resp = co_await h.handle(std::move(req));
    Reply r;
    r.status = resp.status;
    r.headers = std::move(resp.headers);
    if (resp.body) {
      // Reads at most 1 << 30 bytes (1 GiB); a failed read only sets body_failed, so status and
      // headers can still be checked.
      auto text = co_await http::read_to_string(*resp.body, 1 << 30);
      if (text) {
        r.body = std::move(*text);
      } else {
        r.body_failed = true;
      }
    }
    co_return r;
  }());
}

Reply call(http::Handler& h, std::string method, std::string target, HeaderList headers,
           std::string body) {
  return call_with_body(h, std::move(method), std::move(target), std::move(headers),
                        http::string_body(std::move(body)));
}

std::shared_ptr<DavHandler> handler_at_mnt(std::shared_ptr<FileSystem> fs) {
  HandlerConfig c;
  c.fs = std::move(fs);
  c.locks = std::make_shared<LockStore>();
  c.prefix = "/mnt";
  return make_dav_handler(std::move(c));
}

bool exists(const std::string& path) {
  std::error_code ec;
  // symlink_status does not follow a final link, so a dangling link counts as existing.
  return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

}  // namespace tarn::dav::testing
