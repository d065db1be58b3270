// The wake-ups between the coroutines of one connection: rt::Event (on the
// connection's strand), and Latch, rarely used, which still waits on a
// timer.
#pragma once

#include "tarn/base/event.hpp"
#include "tarn/base/runtime.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>

namespace tarn::http2::detail {

using rt::Event;

// Fires once; every waiter, earlier or later, goes on.
class Latch {
 public:
  explicit Latch(const Executor& ex) : timer_(ex, asio::steady_timer::time_point::max()) {}

  Task<void> wait() {
    while (!fired_) co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
  }

  void fire() {
    fired_ = true;
    timer_.cancel();
  }

 private:
  bool fired_ = false;
  asio::steady_timer timer_;
};

}  // namespace tarn::http2::detail
