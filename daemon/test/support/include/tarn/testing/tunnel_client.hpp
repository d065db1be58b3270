// A blocking tunnel client for end-to-end tests: the computer's side of the
// tunnel and HTTP/2, on its own runtime.
#pragma once

#include "tarn/base/http.hpp"
#include "tarn/base/result.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tarn::testing {

class TunnelClient {
 public:
  struct Reply {
    int status = 0;
    http::Headers headers;
    std::string body;
  };

  // Opens a tunnel on `fd`, a TCP socket connected to the daemon, with the
  // daemon's public key. Takes the socket over.
  static Result<std::unique_ptr<TunnelClient>> open(int fd, std::vector<std::uint8_t> server_key);
  ~TunnelClient();

  Result<Reply> request(std::string method, std::string target, http::Headers headers = {},
                        std::string body = {});
  // The same with a body of the caller's making, pulled as the daemon takes
  // it: a body that waits keeps the request, and the daemon's handler for
  // it, waiting.
  Result<Reply> request_streamed(std::string method, std::string target, http::Headers headers,
                                 std::unique_ptr<http::Body> body);

 private:
  struct State;
  explicit TunnelClient(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace tarn::testing
