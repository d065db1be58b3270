// A blocking tunnel client for end-to-end tests: the computer's side of the
// tunnel and HTTP/2, on its own runtime.
#pragma once

#include "tarn/base/http.hpp"
#include "tarn/base/result.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tarn::testing {

class TunnelClient {
 public:
  // A runtime of its own and the connection on it.
  struct State;

  struct Reply {
    int status = 0;
    http::Headers headers;
    std::string body;
  };

  // Opens a tunnel on `fd`, a TCP socket connected to the daemon, with the
  // daemon's public key, as the computer whose static private key is
  // `client_key` (a fresh key when empty). Takes the socket over.
  static Result<std::unique_ptr<TunnelClient>> open(int fd, std::vector<std::uint8_t> server_key,
                                                    std::vector<std::uint8_t> client_key = {});
  ~TunnelClient();

  // How the daemon turned a tunnel away: its GOAWAY's error code and debug
  // text.
  struct Refusal {
    std::uint32_t code = 0;
    std::string reason;
  };
  // Opens a tunnel as open() does and, saying nothing, reads what the
  // daemon sends until a GOAWAY has come whole. Fails when the tunnel
  // cannot be opened, when the stream ends first, or when no GOAWAY comes
  // within `timeout` (as for a tunnel that is served).
  static Result<Refusal> refusal(int fd, std::vector<std::uint8_t> server_key,
                                 std::vector<std::uint8_t> client_key = {},
                                 std::chrono::milliseconds timeout = std::chrono::seconds(10));

  Result<Reply> request(std::string method, std::string target, http::Headers headers = {},
                        std::string body = {});
  // The same with a body of the caller's making, pulled as the daemon takes
  // it: a body that waits keeps the request, and the daemon's handler for
  // it, waiting.
  Result<Reply> request_streamed(std::string method, std::string target, http::Headers headers,
                                 std::unique_ptr<http::Body> body);

 private:
  explicit TunnelClient(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace tarn::testing
