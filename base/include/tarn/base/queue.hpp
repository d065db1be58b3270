// An unbounded many-to-one queue.
//
// Any number of Senders (copies of one another) put values in from any
// thread without blocking; one Receiver takes them out in order, waiting
// asynchronously while the queue is empty. recv() yields nothing once every
// Sender is gone and the queue is drained. send() reports false once the
// Receiver is gone; the value is dropped.
#pragma once

#include "tarn/base/detail/resumer.hpp"
#include "tarn/base/runtime.hpp"

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace tarn {

template <class T>
class UnboundedQueue {
  struct State {
    std::mutex mutex;
    std::deque<T> items;
    std::size_t senders = 0;
    bool receiver_alive = true;
    detail::Resumer<> waiting;  // the receiver, when it waits
  };

 public:
  class Sender {
   public:
    explicit Sender(std::shared_ptr<State> s) : s_(std::move(s)) {
      std::lock_guard lock(s_->mutex);
      ++s_->senders;
    }
    Sender(const Sender& o) : Sender(o.s_) {}
    Sender(Sender&& o) noexcept = default;
    Sender& operator=(Sender o) noexcept {
      std::swap(s_, o.s_);
      return *this;
    }
    ~Sender() {
      if (!s_) return;
      detail::Resumer<> wake;
      {
        std::lock_guard lock(s_->mutex);
        if (--s_->senders == 0) wake = std::move(s_->waiting);
      }
      if (wake) wake.resume();
    }

    bool send(T value) const {
      detail::Resumer<> wake;
      {
        std::lock_guard lock(s_->mutex);
        if (!s_->receiver_alive) return false;
        s_->items.push_back(std::move(value));
        wake = std::move(s_->waiting);
      }
      if (wake) wake.resume();
      return true;
    }

   private:
    std::shared_ptr<State> s_;
  };

  class Receiver {
   public:
    explicit Receiver(std::shared_ptr<State> s) : s_(std::move(s)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&&) noexcept = default;
    ~Receiver() {
      if (!s_) return;
      std::lock_guard lock(s_->mutex);
      s_->receiver_alive = false;
      s_->items.clear();
    }

    // Takes the next value, waiting while the queue is empty. Nothing means
    // every sender is gone.
    Task<std::optional<T>> recv() {
      for (;;) {
        {
          std::lock_guard lock(s_->mutex);
          if (!s_->items.empty()) {
            T v = std::move(s_->items.front());
            s_->items.pop_front();
            co_return std::optional<T>(std::move(v));
          }
          if (s_->senders == 0) co_return std::nullopt;
        }
        co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
            [this](auto handler) {
              detail::Resumer<> self(std::move(handler));
              {
                std::lock_guard lock(s_->mutex);
                if (s_->items.empty() && s_->senders != 0) {
                  s_->waiting = std::move(self);
                  return;
                }
              }
              self.resume();
            },
            asio::use_awaitable);
      }
    }

    // Takes a value if one is there, without waiting.
    std::optional<T> try_recv() {
      std::lock_guard lock(s_->mutex);
      if (s_->items.empty()) return std::nullopt;
      T v = std::move(s_->items.front());
      s_->items.pop_front();
      return v;
    }

   private:
    std::shared_ptr<State> s_;
  };

  static std::pair<Sender, Receiver> make() {
    auto s = std::make_shared<State>();
    return {Sender(s), Receiver(s)};
  }
};

}  // namespace tarn
