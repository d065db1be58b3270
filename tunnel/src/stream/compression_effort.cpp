#include "tarn/tunnel/compression_effort.hpp"

#include <time.h>

namespace tarn::tunnel {

EffortSample EffortSample::now() {
  EffortSample s;
  s.wall = std::chrono::steady_clock::now();
  timespec ts{};
  if (::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts) == 0) {
    s.cpu = std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
    s.thread = std::this_thread::get_id();
  }
  return s;
}

void CompressionEffort::end_window(const EffortSample& now) {
  auto wall = now.wall - window_start_.wall;
  auto cpu = now.cpu - window_start_.cpu;
  bool measured = now.thread != std::thread::id() && now.thread == window_start_.thread &&
                  wall.count() > 0 && cpu.count() >= 0;
  if (measured && cpu * 2 < wall) {
    if (level_ + 1 < EFFORT_LEVELS.size()) ++level_;
  } else if (measured && cpu * 5 >= wall * 4) {
    if (level_ > 0) --level_;
  }
  window_start_ = now;
  in_ = 0;
}

}  // namespace tarn::tunnel
