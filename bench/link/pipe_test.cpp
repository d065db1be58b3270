#include "pipe.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace tarn::bench_link {
namespace {

constexpr Nanos US = 1'000;
constexpr Nanos MS = 1'000'000;

struct Arrival {
  Nanos at;
  std::size_t size;
};

// Commits every arrival, each packet holding its own index, then takes the
// packets out one by one at the moment each falls due; returns, per arrival,
// when it came out, or -1 if it was dropped.
std::vector<Nanos> run(Pipe& pipe, const std::vector<Arrival>& arrivals) {
  std::vector<bool> kept;
  for (std::size_t i = 0; i < arrivals.size(); ++i) {
    auto slot = pipe.slot();
    std::memcpy(slot.data(), &i, sizeof i);
    kept.push_back(pipe.commit(arrivals[i].at, arrivals[i].size));
  }
  std::vector<Nanos> out(arrivals.size(), -1);
  while (auto due = pipe.next_due()) {
    EXPECT_TRUE(pipe.due(*due - 1).empty()) << "a packet came out before it was due";
    auto packet = pipe.due(*due);
    std::size_t index = 0;
    std::memcpy(&index, packet.data(), sizeof index);
    EXPECT_LT(index, arrivals.size());
    EXPECT_EQ(packet.size(), arrivals[index].size);
    EXPECT_TRUE(kept[index]);
    out[index] = *due;
    pipe.pop();
  }
  return out;
}

struct Case {
  const char* name;
  Shape shape;
  std::vector<Arrival> arrivals;
  std::vector<Nanos> out;  // -1: dropped
};

// 1500 bytes take 40 us at 300 Mbit/s; a round trip of 4 ms delays each
// direction by 2 ms.
const Shape WIFI{300'000'000, 4 * MS, 20 * MS};

TEST(Pipe, DeliversAfterTheDelayPacedToTheRate) {
  const Case cases[] = {
      {"one packet on an idle link", WIFI, {{10 * MS, 1500}}, {10 * MS + 40 * US + 2 * MS}},
      {"a small packet takes the link for less time", WIFI, {{0, 75}}, {2 * US + 2 * MS}},
      {"packets sent together leave one link time apart",
       WIFI,
       {{0, 1500}, {0, 1500}, {0, 1500}},
       {40 * US + 2 * MS, 80 * US + 2 * MS, 120 * US + 2 * MS}},
      {"packets spaced wider than the rate never queue",
       WIFI,
       {{0, 1500}, {100 * US, 1500}, {200 * US, 1500}},
       {2040 * US, 2140 * US, 2240 * US}},
      {"a packet waits for the one ahead of it to leave the link",
       WIFI,
       {{0, 1500}, {10 * US, 750}},
       {2040 * US, 2060 * US}},
      {"no round trip: the rate alone",
       {400'000'000, 0, 20 * MS},
       {{0, 1500}, {0, 1500}},
       {30 * US, 60 * US}},
      {"beyond the queue's bound, packets are dropped at the tail",
       {300'000'000, 0, 80 * US},
       {{0, 1500}, {0, 1500}, {0, 1500}, {0, 1500}, {160 * US, 1500}},
       {40 * US, 80 * US, 120 * US, -1, 200 * US}},
      {"a packet too large for its slot is dropped",
       WIFI,
       {{0, Pipe::SLOT_BYTES}, {0, 1500}},
       {-1, 2040 * US}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pipe pipe(c.shape);
    EXPECT_EQ(run(pipe, c.arrivals), c.out);
  }
}

TEST(Pipe, TheQueueHoldsItsBoundInTimeAtTheRate) {
  // A burst far larger than the queue: the packets that would wait up to
  // 20 ms for the link stay (500 of 40 us behind the first), the rest go.
  Pipe pipe(WIFI);
  std::vector<Arrival> burst(2000, {0, 1500});
  auto out = run(pipe, burst);
  std::size_t kept = std::count_if(out.begin(), out.end(), [](Nanos t) { return t >= 0; });
  EXPECT_EQ(kept, 501u);
  EXPECT_EQ(pipe.dropped(), 1499u);
  EXPECT_EQ(out[500], 2 * MS + 501 * 40 * US);
}

TEST(Pipe, NoMorePacketsThanItsSlots) {
  // Tiny packets take the link for almost nothing, so only the slots bound
  // how many are held.
  Pipe pipe({1'000'000'000, 2 * MS, 20 * MS});
  for (std::size_t i = 0; i < Pipe::SLOTS + 10; ++i) pipe.commit(0, 1);
  EXPECT_EQ(pipe.held(), Pipe::SLOTS);
  EXPECT_EQ(pipe.dropped(), 10u);
}

TEST(Pipe, AShorterRoundTripKeepsTheOrder) {
  Pipe pipe(WIFI);
  std::vector<Nanos> out;
  ASSERT_TRUE(pipe.commit(0, 1500));
  pipe.reshape({300'000'000, 300 * US, 20 * MS});
  ASSERT_TRUE(pipe.commit(100 * US, 1500));
  while (auto due = pipe.next_due()) {
    out.push_back(*due);
    pipe.pop();
  }
  // The second is held until the first is out, then leaves with it.
  EXPECT_EQ(out, (std::vector<Nanos>{2040 * US, 2040 * US}));
}

TEST(Parse, RatesAndDurations) {
  const struct {
    const char* text;
    std::optional<std::uint64_t> rate;
    std::optional<Nanos> duration;
  } cases[] = {
      {"300mbit", 300'000'000, std::nullopt},
      {"1.5gbit", 1'500'000'000, std::nullopt},
      {"64kbit", 64'000, std::nullopt},
      {"4ms", std::nullopt, 4 * MS},
      {"0.3ms", std::nullopt, 300 * US},
      {"300us", std::nullopt, 300 * US},
      {"0ns", std::nullopt, 0},
      {"2s", std::nullopt, 2'000'000'000},
      {"300", std::nullopt, std::nullopt},
      {"-4ms", std::nullopt, std::nullopt},
      {"4 ms", std::nullopt, std::nullopt},
      {"mbit", std::nullopt, std::nullopt},
      {"0bit", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_rate(c.text), c.rate);
    EXPECT_EQ(parse_duration(c.text), c.duration);
  }
}

}  // namespace
}  // namespace tarn::bench_link
