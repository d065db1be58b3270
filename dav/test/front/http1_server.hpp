// A small HTTP/1.1 server on Boost.Beast that serves one http::Handler on a
// loopback port, streaming bodies both ways (chunked requests included).
// It stands in for the computer-side gateway in the client tests and the
// benchmark.
#pragma once

#include "tarn/base/http.hpp"
#include "tarn/base/runtime.hpp"

#include <cstdint>
#include <memory>

namespace tarn::dav::testing {

class Http1Server {
 public:
  // Listens on 127.0.0.1:`port` (0 picks a free one) and serves until the
  // executor's context stops.
  static Result<std::shared_ptr<Http1Server>> start(Executor ex,
                                                    std::shared_ptr<http::Handler> handler,
                                                    std::uint16_t port = 0);
  virtual ~Http1Server() = default;
  virtual std::uint16_t port() const = 0;
};

}  // namespace tarn::dav::testing
