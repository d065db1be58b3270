// The per-peer budget of failure lines.
#include "tarn/base/log_limiter.hpp"

#include <gtest/gtest.h>

namespace tarn {
namespace {

using namespace std::chrono_literals;
using Clock = LogLimiter::Clock;

TEST(LogLimiter, ABurstPassesTheRestIsCountedAndReportedWithTheNextLine) {
  LogLimiter limiter({.burst = 3, .window = 60s, .max_keys = 8});
  auto t0 = Clock::time_point() + 1h;
  for (int i = 0; i < 3; ++i) {
    auto a = limiter.admit("10.0.0.1", t0 + std::chrono::seconds(i));
    EXPECT_TRUE(a.log) << i;
    EXPECT_EQ(a.held_back, 0u);
  }
  for (int i = 0; i < 7; ++i) EXPECT_FALSE(limiter.admit("10.0.0.1", t0 + 59s).log);
  // Another address has its own budget.
  EXPECT_TRUE(limiter.admit("10.0.0.2", t0 + 59s).log);
  // The window ends exactly 60 s after it began: the next line passes and
  // carries the count of those held back.
  auto next = limiter.admit("10.0.0.1", t0 + 60s);
  EXPECT_TRUE(next.log);
  EXPECT_EQ(next.held_back, 7u);
  EXPECT_EQ(next.key, "10.0.0.1");
  EXPECT_EQ(limiter.admit("10.0.0.1", t0 + 61s).held_back, 0u);
}

TEST(LogLimiter, SweepReportsWhatAQuietPeerHeldBackAndForgetsIt) {
  LogLimiter limiter({.burst = 1, .window = 10s, .max_keys = 8});
  auto t0 = Clock::time_point() + 1h;
  limiter.admit("a", t0);
  limiter.admit("a", t0 + 1s);
  limiter.admit("a", t0 + 2s);
  limiter.admit("b", t0 + 5s);
  EXPECT_TRUE(limiter.sweep(t0 + 9s).empty());
  EXPECT_EQ(limiter.keys(), 2u);
  auto held = limiter.sweep(t0 + 10s);
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].key, "a");
  EXPECT_EQ(held[0].count, 2u);
  // "b" had nothing held back and its window is still open.
  EXPECT_EQ(limiter.keys(), 1u);
  EXPECT_TRUE(limiter.sweep(t0 + 15s).empty());
  EXPECT_EQ(limiter.keys(), 0u);
  // A forgotten peer starts afresh.
  auto again = limiter.admit("a", t0 + 16s);
  EXPECT_TRUE(again.log);
  EXPECT_EQ(again.held_back, 0u);
}

TEST(LogLimiter, KeysBeyondTheTableShareOneBudget) {
  LogLimiter limiter({.burst = 2, .window = 60s, .max_keys = 2});
  auto t0 = Clock::time_point() + 1h;
  EXPECT_TRUE(limiter.admit("a", t0).log);
  EXPECT_TRUE(limiter.admit("b", t0).log);
  auto c = limiter.admit("c", t0);
  EXPECT_TRUE(c.log);
  EXPECT_EQ(c.key, LogLimiter::OTHER_KEYS);
  EXPECT_TRUE(limiter.admit("d", t0).log);
  EXPECT_FALSE(limiter.admit("e", t0).log);
  EXPECT_EQ(limiter.keys(), 3u);
  // The known keys keep their own budgets.
  EXPECT_TRUE(limiter.admit("a", t0).log);
}

TEST(LogLimiter, ExhaustedTellsWithoutCounting) {
  LogLimiter limiter({.burst = 2, .window = 10s, .max_keys = 2});
  auto t0 = Clock::time_point() + 1h;
  EXPECT_FALSE(limiter.exhausted("a", t0));
  limiter.admit("a", t0);
  EXPECT_FALSE(limiter.exhausted("a", t0 + 1s));
  limiter.admit("a", t0 + 1s);
  EXPECT_TRUE(limiter.exhausted("a", t0 + 9s));
  EXPECT_TRUE(limiter.exhausted("a", t0 + 9s)) << "asking counts nothing";
  EXPECT_FALSE(limiter.exhausted("a", t0 + 10s)) << "a new window";
  // Beyond the table, unknown keys are judged by the shared budget.
  limiter.admit("b", t0);
  EXPECT_FALSE(limiter.exhausted("c", t0));
  limiter.admit("c", t0);
  limiter.admit("d", t0);
  EXPECT_TRUE(limiter.exhausted("e", t0));
  EXPECT_TRUE(limiter.exhausted("a", t0 + 1s));
  EXPECT_FALSE(limiter.exhausted("b", t0 + 1s));
}

}  // namespace
}  // namespace tarn
