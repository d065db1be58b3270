// Helpers for the handler's tests: run a coroutine to its end, call the
// handler in-process, make a scratch folder.
#pragma once

#include "tarn/base/http.hpp"
#include "tarn/base/runtime.hpp"
#include "tarn/dav/handler.hpp"

#include <boost/asio/io_context.hpp>

#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tarn::dav::testing {

template <class T>
T run(Task<T> task) {
  asio::io_context ctx;
  std::optional<T> out;
  std::exception_ptr error;
  asio::co_spawn(ctx, std::move(task), [&](std::exception_ptr e, auto... v) {
    error = e;
    if (!e) out.emplace(std::move(v)...);
  });
  ctx.run();
  if (error) std::rethrow_exception(error);
  return std::move(*out);
}

inline void run(Task<void> task) {
  asio::io_context ctx;
  std::exception_ptr error;
  asio::co_spawn(ctx, std::move(task), [&](std::exception_ptr e) { error = e; });
  ctx.run();
  if (error) std::rethrow_exception(error);
}

struct Reply {
  int status = 0;
  http::Headers headers;
  std::string body;
  std::string header(std::string_view name) const {
    auto v = headers.get(name);
    return v ? std::string(*v) : std::string();
  }
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One request through the handler, the whole answer read.
Reply call(http::Handler& h, std::string method, std::string target, HeaderList headers = {},
           std::string body = {});
// The same with a request body of our own making.
Reply call_with_body(http::Handler& h, std::string method, std::string target,
                     HeaderList headers, std::unique_ptr<http::Body> body);

// A fresh folder under the system's temporary folder, removed with the
// object.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string file(std::string_view rel) const { return path_ + "/" + std::string(rel); }

 private:
  std::string path_;
};

void write_file(const std::string& path, std::string_view content);
std::string read_file(const std::string& path);
bool exists(const std::string& path);

}  // namespace tarn::dav::testing
