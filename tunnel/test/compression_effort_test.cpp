// How a sending direction chooses its compression effort: the level after
// each window, from how busy the sending thread was.
#include "tarn/tunnel/compression_effort.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace tarn::tunnel {
namespace {

using namespace std::chrono_literals;

// Where a window ended: on the thread it began on, on another one, or
// where the thread's CPU time could not be read.
enum class EndsOn { same, other, unknown };

// One window: the share of its wall time the thread spent on the CPU, in
// per cent, and where it ended.
struct Window {
  int busy_percent;
  EndsOn ends_on = EndsOn::same;
};

std::thread::id another_thread() {
  std::thread t([] {});
  auto id = t.get_id();
  t.join();
  return id;
}

// Levels after each window; every window lasts 10 ms.
std::vector<std::size_t> levels_after(const std::vector<Window>& windows) {
  EffortSample at;
  at.thread = std::this_thread::get_id();
  CompressionEffort effort(at);
  const auto other = another_thread();
  std::vector<std::size_t> out;
  for (const auto& w : windows) {
    EXPECT_TRUE(effort.add_block(EFFORT_WINDOW_BYTES));
    at.wall += 10ms;
    at.cpu += std::chrono::microseconds(100 * w.busy_percent);
    EffortSample end = at;
    if (w.ends_on == EndsOn::other) end.thread = other;
    if (w.ends_on == EndsOn::unknown) end.thread = std::thread::id();
    effort.end_window(end);
    // The next window begins where this one ended, on the test's thread.
    at.thread = std::this_thread::get_id();
    out.push_back(effort.level());
  }
  return out;
}

TEST(CompressionEffortTest, LevelFollowsHowBusyTheSendingThreadIs) {
  constexpr std::size_t top = EFFORT_LEVELS.size() - 1;
  struct Case {
    const char* name;
    std::vector<Window> windows;
    std::vector<std::size_t> levels;
  };
  const std::vector<Case> cases = {
      {"a thread with time to spare climbs a level per window, up to the most",
       {{10}, {10}, {10}, {10}, {10}},
       {1, 2, top, top, top}},
      {"a busy thread comes down a level per window, to the least",
       {{10}, {10}, {10}, {90}, {90}, {90}, {90}},
       {1, 2, top, 2, 1, 0, 0}},
      {"between half and four fifths the level holds",
       {{10}, {60}, {50}, {79}, {20}},
       {1, 1, 1, 1, 2}},
      {"four fifths is busy", {{10}, {10}, {80}}, {1, 2, 1}},
      {"just under half is time to spare", {{49}}, {1}},
      {"a window that ends on another thread holds, and so does the next",
       {{10}, {10, EndsOn::other}, {90}, {10}},
       {1, 1, 1, 2}},
      {"a window without the thread's CPU time holds",
       {{10}, {90, EndsOn::unknown}, {90}},
       {1, 1, 1}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(levels_after(c.windows), c.levels) << c.name;
  }
}

TEST(CompressionEffortTest, LevelsGoFromTheLeastEffortToTheMost) {
  EffortSample at;
  CompressionEffort effort(at);
  EXPECT_EQ(effort.level(), 0u);
  EXPECT_EQ(effort.acceleration(), DEFAULT_LZ4_ACCELERATION);
  for (std::size_t i = 1; i < EFFORT_LEVELS.size(); ++i) {
    EXPECT_GT(EFFORT_LEVELS[i - 1], EFFORT_LEVELS[i]);
  }
  EXPECT_EQ(EFFORT_LEVELS.back(), 1);  // LZ4's own default effort
}

TEST(CompressionEffortTest, AWindowIsCountedInBlockBytesNotFrames) {
  EffortSample at;
  CompressionEffort effort(at);
  std::size_t blocks = 0;
  while (!effort.add_block(1000)) ++blocks;
  EXPECT_EQ(blocks + 1, (EFFORT_WINDOW_BYTES + 999) / 1000);
  // The count starts again with the next window.
  at.wall += 1s;
  effort.end_window(at);
  EXPECT_FALSE(effort.add_block(EFFORT_WINDOW_BYTES - 1));
  EXPECT_TRUE(effort.add_block(1));
}

TEST(CompressionEffortTest, ASampleReadsTheCallingThreadsCpuTime) {
  auto first = EffortSample::now();
  ASSERT_EQ(first.thread, std::this_thread::get_id());
  // Spin until the thread's CPU clock has moved on.
  EffortSample later;
  do {
    later = EffortSample::now();
  } while (later.cpu == first.cpu);
  EXPECT_GT(later.cpu, first.cpu);
  EXPECT_GE(later.wall, first.wall);
  // A sleeping thread's CPU clock stands nearly still while the wall clock
  // moves on.
  auto before = EffortSample::now();
  std::this_thread::sleep_for(20ms);
  auto after = EffortSample::now();
  EXPECT_GE(after.wall - before.wall, 20ms);
  EXPECT_LT(after.cpu - before.cpu, 10ms);
}

}  // namespace
}  // namespace tarn::tunnel
