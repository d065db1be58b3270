// Where the gateway sends its requests: the device over the tunnel
// (TunnelLink), or in tests any stand-in.
#pragma once

#include "tarn/base/http.hpp"
#include "tarn/base/result.hpp"
#include "tarn/base/runtime.hpp"

#include <optional>
#include <string>

namespace tarn::client {

// What may be done with a request whose sending came to nothing.
struct Replay {
  // Sent a second time on a new connection when the first one turns out to
  // be gone before it answered: only for a request without a body and of
  // an idempotent method, since the device may have carried it out.
  bool after_loss = false;
  // Sent again when the device refuses its stream (nothing of it was
  // processed, so any method may be): for a request without a body, or one
  // whose whole body is held in `body`.
  bool after_refusal = false;
  std::optional<std::string> body{};
};

// Where the gateway sends its requests.
class Upstream {
 public:
  virtual ~Upstream() = default;
  // Sends one request and waits for the response head; the response body
  // streams after. `replay` says when it may be sent again.
  virtual Task<Result<http::Response>> send(http::Request request, Replay replay) = 0;
};

}  // namespace tarn::client
