// A value set once, on first use, and read without a lock afterwards.
//
// The daemon's process-wide values (the keypair, the container map, the
// root view) are initialised on first use by whichever thread gets there
// first; concurrent first users wait for that one initialisation.
#pragma once

#include "tarn/base/result.hpp"

#include <atomic>
#include <mutex>
#include <optional>
#include <utility>

namespace tarn {

template <class T>
class OnceCell {
 public:
  // The value, initialising it with `init()` if nobody has yet. If `init`
  // throws (a panic), the cell stays empty and the next caller tries again.
  template <class F>
  T& get_or_init(F&& init) {
    if (T* v = get()) return *v;
    std::lock_guard lock(mutex_);
    if (!value_) {
      value_.emplace(std::forward<F>(init)());
      ready_.store(true, std::memory_order_release);
    }
    return *value_;
  }

  // Like get_or_init, for an initialisation that can fail: `init()` returns
  // a Result<T>. A failure publishes nothing; the next caller tries again.
  template <class F>
  Result<T*> get_or_try_init(F&& init) {
    if (T* v = get()) return v;
    std::lock_guard lock(mutex_);
    if (!value_) {
      auto made = std::forward<F>(init)();
      if (!made) return std::move(made).error();
      value_.emplace(std::move(made).value());
      ready_.store(true, std::memory_order_release);
    }
    return &*value_;
  }

  // The value if it was initialised, else null.
  T* get() { return ready_.load(std::memory_order_acquire) ? &*value_ : nullptr; }

 private:
  std::mutex mutex_;
  std::atomic<bool> ready_{false};
  std::optional<T> value_;
};

}  // namespace tarn
