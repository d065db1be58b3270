// Wake-ups between the coroutines of one connection. Used only on the
// connection's strand, so there are no locks.
//
// Waiters wait on a timer that never expires and are woken by cancelling
// it: the waiting coroutine then belongs to the I/O context like any other
// pending operation, so a context that shuts down destroys it instead of
// leaving it to the object it waits on (which it may keep alive).
#pragma once

#include "tarn/base/runtime.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>

namespace tarn::http2::detail {

// A level-triggered wake-up for one waiter: notify() before wait() is not
// lost. Waiters re-check their condition after every wake-up.
class Event {
 public:
  explicit Event(const Executor& ex) : timer_(ex, asio::steady_timer::time_point::max()) {}

  Task<void> wait() {
    if (!set_) co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
    set_ = false;
  }

  void notify() {
    set_ = true;
    timer_.cancel();
  }

 private:
  bool set_ = false;
  asio::steady_timer timer_;
};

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
