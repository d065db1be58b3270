// A fair asynchronous reader-writer lock.
//
// At most `max_readers` (32) readers hold the lock at once, or one writer.
// Requests are granted strictly in arrival order: a waiting writer holds
// back every reader that asks after it, so a stream of readers cannot starve
// a writer. Waiting suspends the coroutine; no thread ever blocks.
#pragma once

#include "tarn/base/runtime.hpp"

#include "tarn/base/detail/resumer.hpp"

#include <cstddef>
#include <deque>
#include <mutex>
#include <vector>

namespace tarn {

class RawRwLock {
 public:
  static constexpr std::size_t kDefaultMaxReaders = 32;

  explicit RawRwLock(std::size_t max_readers = kDefaultMaxReaders) : max_readers_(max_readers) {}
  RawRwLock(const RawRwLock&) = delete;
  RawRwLock& operator=(const RawRwLock&) = delete;

  Task<void> lock_shared();
  Task<void> lock();
  void unlock_shared();
  void unlock();

  std::size_t max_readers() const { return max_readers_; }

 private:
  struct Waiter {
    bool writer;
    detail::Resumer<> resumer;
  };
  Task<void> acquire(bool writer);
  // Grants the longest prefix of the queue that the current holders allow.
  // Called with mutex_ held; returns the waiters to resume.
  std::vector<detail::Resumer<>> grant_locked();

  std::mutex mutex_;
  std::size_t max_readers_;
  std::size_t readers_ = 0;
  bool writer_ = false;
  std::deque<Waiter> queue_;
};

template <class T>
class RwLock {
 public:
  template <class... Args>
  explicit RwLock(Args&&... args) : value_(std::forward<Args>(args)...) {}

  class ReadGuard {
   public:
    explicit ReadGuard(RwLock* lock) : lock_(lock) {}
    ReadGuard(ReadGuard&& o) noexcept : lock_(std::exchange(o.lock_, nullptr)) {}
    ReadGuard& operator=(ReadGuard&&) = delete;
    ~ReadGuard() { release(); }
    void release() {
      if (lock_) std::exchange(lock_, nullptr)->raw_.unlock_shared();
    }
    const T& operator*() const { return lock_->value_; }
    const T* operator->() const { return &lock_->value_; }

   private:
    RwLock* lock_;
  };

  class WriteGuard {
   public:
    explicit WriteGuard(RwLock* lock) : lock_(lock) {}
    WriteGuard(WriteGuard&& o) noexcept : lock_(std::exchange(o.lock_, nullptr)) {}
    WriteGuard& operator=(WriteGuard&&) = delete;
    ~WriteGuard() { release(); }
    void release() {
      if (lock_) std::exchange(lock_, nullptr)->raw_.unlock();
    }
    T& operator*() const { return lock_->value_; }
    T* operator->() const { return &lock_->value_; }

   private:
    RwLock* lock_;
  };

  Task<ReadGuard> read() {
    co_await raw_.lock_shared();
    co_return ReadGuard(this);
  }
  Task<WriteGuard> write() {
    co_await raw_.lock();
    co_return WriteGuard(this);
  }

 private:
  RawRwLock raw_;
  T value_;
};

}  // namespace tarn
