// Wake-ups between the coroutines of one connection. Used only on the
// connection's strand, so there are no locks.
#pragma once

#include "tarn/base/detail/resumer.hpp"
#include "tarn/base/runtime.hpp"

#include <utility>
#include <vector>

namespace tarn::http2::detail {

// A level-triggered wake-up for one waiter: notify() before wait() is not
// lost. Waiters re-check their condition after every wake-up.
class Event {
 public:
  Task<void> wait() {
    if (!set_) {
      co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
          [this](auto handler) { waiter_ = tarn::detail::Resumer<>(std::move(handler)); },
          asio::use_awaitable);
    }
    set_ = false;
  }

  void notify() {
    set_ = true;
    if (waiter_) waiter_.resume();
  }

 private:
  bool set_ = false;
  tarn::detail::Resumer<> waiter_;
};

// Fires once; every waiter, earlier or later, goes on.
class Latch {
 public:
  Task<void> wait() {
    if (fired_) co_return;
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [this](auto handler) { waiters_.emplace_back(std::move(handler)); },
        asio::use_awaitable);
  }

  void fire() {
    fired_ = true;
    auto waiters = std::move(waiters_);
    for (auto& w : waiters) w.resume();
  }

  bool fired() const { return fired_; }

 private:
  bool fired_ = false;
  std::vector<tarn::detail::Resumer<>> waiters_;
};

}  // namespace tarn::http2::detail
