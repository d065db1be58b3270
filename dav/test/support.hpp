// Helpers for the handler's tests: run a coroutine to its end, call the
// handler in-process, make a scratch folder.
#pragma once

#include "tarn/base/http.hpp"
#include "tarn/base/runtime.hpp"
#include "tarn/dav/handler.hpp"
#include "tarn/testing/files.hpp"
#include "tarn/testing/run_task.hpp"
#include "tarn/testing/temp_dir.hpp"

#include <boost/asio/io_context.hpp>

#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tarn::dav::testing {

using tarn::testing::run_task;

struct Reply {
  int status = 0;
  http::Headers headers;
  std::string body;
  // Whether reading the answer's body failed (`body` holds none of it).
  bool body_failed = false;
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
Reply call_with_body(http::Handler& h, std::string method, std::string target, HeaderList headers,
                     std::unique_ptr<http::Body> body);

// The handler serving `fs` below /mnt, with a lock store of its own.
std::shared_ptr<DavHandler> handler_at_mnt(std::shared_ptr<FileSystem> fs);

using tarn::testing::TempDir;

using tarn::testing::read_file;
using tarn::testing::write_file;
bool exists(const std::string& path);

}  // namespace tarn::dav::testing
