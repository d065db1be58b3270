// Small tools for coroutines that share state through a strand.
#pragma once

#include "tarn/base/runtime.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>

namespace tarn::client::detail {

using rt::run_on;

// Wakes the coroutines (of one strand) that wait on it. Waiting starts
// fresh each time: a notify before the wait is not remembered, so waiters
// check their condition in a loop.
class Notifier {
 public:
  explicit Notifier(const Executor& ex) : timer_(ex, asio::steady_timer::time_point::max()) {}
  Task<void> wait() { (void)co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable)); }
  void notify_all() { timer_.cancel(); }

 private:
  asio::steady_timer timer_;
};

}  // namespace tarn::client::detail
