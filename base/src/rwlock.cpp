/*
 * A reader-writer lock for coroutines that serves requests in arrival order and caps the number of
 * readers. acquire takes a free lock at once or queues a Waiter and suspends; each unlock gives up
 * its hold and has grant_locked pass the lock to the front of the queue. mutex_ guards the
 * counters and the queue.
 */
#include "tarn/base/rwlock.hpp"

namespace tarn {

Task<void> RawRwLock::lock_shared() { return acquire(false); }
Task<void> RawRwLock::lock() { return acquire(true); }

Task<void> RawRwLock::acquire(bool writer) {
  {
    std::lock_guard lock(mutex_);
    // The fast path only when nobody queues: granting ahead of a queued
    // request would break the arrival order.
    if (queue_.empty()) {
      if (writer && readers_ == 0 && !writer_) {
        writer_ = true;
        co_return;
      }
      if (!writer && !writer_ && readers_ < max_readers_) {
        ++readers_;
        co_return;
      }
    }
  }
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [this, writer](auto handler) {
        std::vector<detail::Resumer<>> ready;
        {
          std::lock_guard lock(mutex_);
          queue_.push_back(Waiter{writer, detail::Resumer<>(std::move(handler))});
          // The holders may have let go between the fast path and here.
          ready = grant_locked();
        }
        // Resumed after mutex_ is released, because a resumed coroutine may use this lock again
        // straight away.
        for (auto& r : ready) r.resume();
      },
      asio::use_awaitable);
}

// Call with mutex_ held. The hold is recorded here for the waiter, so it owns the lock before it
// resumes. With max_readers_ 2, a free lock and three readers queued, two are granted and the
// third waits.
std::vector<detail::Resumer<>> RawRwLock::grant_locked() {
  std::vector<detail::Resumer<>> ready;
  while (!queue_.empty()) {
    Waiter& next = queue_.front();
    if (next.writer) {
      if (readers_ != 0 || writer_) break;
      writer_ = true;
    } else {
      if (writer_ || readers_ >= max_readers_) break;
      ++readers_;
    }
    ready.push_back(std::move(next.resumer));
    queue_.pop_front();
  }
  return ready;
}

void RawRwLock::unlock_shared() {
  std::vector<detail::Resumer<>> ready;
  {
    std::lock_guard lock(mutex_);
    --readers_;
    ready = grant_locked();
  }
  for (auto& r : ready) r.resume();
}

void RawRwLock::unlock() {
  std::vector<detail::Resumer<>> ready;
  {
    std::lock_guard lock(mutex_);
    writer_ = false;
    ready = grant_locked();
  }
  for (auto& r : ready) r.resume();
}

}  // namespace tarn
