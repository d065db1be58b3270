#include "tarn/dav/budget.hpp"

#include <algorithm>

namespace tarn::dav {

bool MemoryBudget::take(std::size_t bytes) {
  auto held = held_.load(std::memory_order_relaxed);
  do {
    if (bytes > limit_ - std::min(held, limit_)) return false;
  } while (!held_.compare_exchange_weak(held, held + bytes, std::memory_order_relaxed));
  return true;
}

void MemoryBudget::give(std::size_t bytes) { held_.fetch_sub(bytes, std::memory_order_relaxed); }

}  // namespace tarn::dav
