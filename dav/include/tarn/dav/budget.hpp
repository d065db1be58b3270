// Memory that many requests draw on together.
#pragma once

#include <atomic>
#include <cstddef>

namespace tarn::dav {

// Bytes that many requests draw on together: each takes what it is about
// to hold and gives it back when done; a take that would pass the limit is
// refused, and the taker does without.
class MemoryBudget {
 public:
  explicit MemoryBudget(std::size_t limit) : limit_(limit) {}
  bool take(std::size_t bytes);
  void give(std::size_t bytes);
  std::size_t held() const { return held_.load(std::memory_order_relaxed); }
  std::size_t limit() const { return limit_; }

 private:
  std::size_t limit_;
  std::atomic<std::size_t> held_{0};
};

}  // namespace tarn::dav
