// Small tools for coroutines that share state through a strand.
#pragma once

#include "tarn/base/runtime.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>

#include <optional>
#include <utility>

namespace tarn::client::detail {

template <class T>
Task<void> fill(std::optional<T>& out, Task<T> task) {
  out.emplace(co_await std::move(task));
}

// Awaits `task` on `strand`: directly when the caller already runs there,
// otherwise as a task of the strand that the caller waits for.
template <class T, class Strand>
Task<T> run_on(const Strand& strand, Task<T> task) {
  if (strand.running_in_this_thread()) co_return co_await std::move(task);
  std::optional<T> out;
  co_await asio::co_spawn(strand, fill(out, std::move(task)), asio::use_awaitable);
  co_return std::move(*out);
}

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
