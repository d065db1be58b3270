#include "thread_sleeps.hpp"

#include <chrono>

namespace tarn::testing {

namespace {
// Far longer than a thread takes from here to its wait, short enough not
// to slow a test down.
constexpr auto kPause = std::chrono::milliseconds(300);
}  // namespace

std::function<bool()> sleep_probe() {
  auto start = std::chrono::steady_clock::now();
  return [start] { return std::chrono::steady_clock::now() - start >= kPause; };
}

}  // namespace tarn::testing
