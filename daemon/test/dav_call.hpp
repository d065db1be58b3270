// Running coroutines and handlers in-process, for the mount and file-server
// tests.
#pragma once

#include "tarn/base/http.hpp"
#include "tarn/base/runtime.hpp"
#include "tarn/base/rwlock.hpp"
#include "tarn/testing/run_task.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>

#include <exception>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

namespace tarn::testing {

// Calls fn with the value of `lock` under its write lock.
template <class T, class F>
void with_write(RwLock<T>& lock, F fn) {
  run_task([](RwLock<T>& lock, F fn) -> Task<void> {
    auto guard = co_await lock.write();
    fn(*guard);
  }(lock, std::move(fn)));
}

// fn's result for the value of `lock`, under its read lock.
template <class T, class F>
auto with_read(RwLock<T>& lock, F fn) {
  using R = decltype(fn(std::declval<const T&>()));
  return run_task([](RwLock<T>& lock, F fn) -> Task<R> {
    auto guard = co_await lock.read();
    co_return fn(*guard);
  }(lock, std::move(fn)));
}

struct Reply {
  int status = 0;
  http::Headers headers;
  std::string body;
};

inline Task<Reply> call_async(http::Handler& h, std::string method, std::string target,
                              std::vector<std::pair<std::string, std::string>> headers = {},
                              std::string body = {}) {
  http::Request req;
  req.method = std::move(method);
  req.scheme = "http";
  req.authority = "device";
  req.target = std::move(target);
  req.peer = "127.0.0.1:50000";
  for (auto& [name, value] : headers) req.headers.add(name, value);
  req.body = http::string_body(std::move(body));
  auto resp = co_await h.handle(std::move(req));
  Reply r{resp.status, std::move(resp.headers), {}};
  if (resp.body) {
    auto all = co_await http::read_to_string(*resp.body, std::size_t(1) << 26);
    if (all) r.body = std::move(*all);
  }
  co_return r;
}

// One request through a handler, the whole answer read.
inline Reply call(http::Handler& h, std::string method, std::string target,
                  std::vector<std::pair<std::string, std::string>> headers = {},
                  std::string body = {}) {
  return run_task(
      call_async(h, std::move(method), std::move(target), std::move(headers), std::move(body)));
}

// The hrefs of a PROPFIND answer, each with whether it is a collection.
inline std::map<std::string, bool> listed(const std::string& multistatus) {
  std::map<std::string, bool> out;
  static const std::regex response("<D:response>([\\s\\S]*?)</D:response>");
  static const std::regex href("<D:href>([^<]*)</D:href>");
  for (std::sregex_iterator it(multistatus.begin(), multistatus.end(), response), end; it != end;
       ++it) {
    std::string part = (*it)[1];
    std::smatch m;
    if (!std::regex_search(part, m, href)) continue;
    out[m[1]] = part.find("<D:collection/>") != std::string::npos;
  }
  return out;
}

// A point a coroutine waits at until the test opens it. Single-threaded
// contexts only.
class Gate {
 public:
  explicit Gate(const Executor& ex) : timer_(ex, asio::steady_timer::time_point::max()) {}
  Task<void> wait() {
    if (open_) co_return;
    boost::system::error_code ec;
    co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  void open() {
    open_ = true;
    timer_.cancel();
  }

 private:
  asio::steady_timer timer_;
  bool open_ = false;
};

}  // namespace tarn::testing
