// How a StreamBudget shares its places out, on its own with a clock the
// test moves: shares per connection and per computer, claims that keep a
// freed place for the connection refused it, and who is told to give
// places up.
#include "tarn/http2/stream_budget.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <vector>

namespace tarn::http2 {
namespace {

using namespace std::chrono_literals;
using Clock = StreamBudget::Clock;

const Clock::time_point t0 = Clock::now();

StreamBudget::Limits limits(std::size_t places, std::size_t per_connection,
                            std::size_t per_computer, std::size_t reserved = 0) {
  return {.places = places,
          .per_connection = per_connection,
          .reserved = reserved,
          .extra_window = 0,
          .per_computer = per_computer,
          .claim_hold = 2s};
}

// Takes `n` places for `share` at `now`; how many it got.
int take(StreamBudget& budget, StreamBudget::Share& share, int n, Clock::time_point now = t0) {
  int got = 0;
  for (int i = 0; i < n; ++i) got += budget.try_take(share, now) ? 1 : 0;
  return got;
}

TEST(StreamBudgetTest, NoComputerHoldsMoreThanItsShare) {
  StreamBudget budget(limits(8, 3, 4));
  auto a1 = budget.join("a");
  auto a2 = budget.join("a");
  auto b = budget.join("b");
  auto alone = budget.join();          // a computer of its own
  EXPECT_EQ(take(budget, *a1, 5), 3);  // its connection's share
  EXPECT_EQ(take(budget, *a2, 5), 1);  // the rest of its computer's
  EXPECT_EQ(budget.held_by("a"), 4u);
  EXPECT_EQ(take(budget, *b, 5), 3);
  EXPECT_EQ(take(budget, *alone, 5), 1);  // what is left of the places
  EXPECT_EQ(budget.in_use(), 8u);
  // A place given back by one of its connections is the computer's again.
  budget.give_back(*a1);
  EXPECT_EQ(take(budget, *a2, 1, t0 + 10s), 1);
  EXPECT_EQ(budget.held_by("a"), 4u);
}

TEST(StreamBudgetTest, AFreedPlaceIsKeptForTheClaimThatRanksFirst) {
  StreamBudget budget(limits(4, 4, 4));
  auto hog = budget.join("hog");
  auto newcomer = budget.join("new");
  ASSERT_EQ(take(budget, *hog, 4), 4);
  EXPECT_FALSE(budget.try_take(*newcomer, t0 + 100ms));  // refused: its claim begins
  EXPECT_TRUE(budget.claimed(t0 + 100ms));
  budget.give_back(*hog);
  // The hog, which holds more than the claimant, may not take it back...
  EXPECT_FALSE(budget.try_take(*hog, t0 + 200ms));
  // ...and the claimant's retry finds it.
  EXPECT_TRUE(budget.try_take(*newcomer, t0 + 1500ms));
  // Served, its claim is over.
  budget.give_back(*hog);
  EXPECT_TRUE(budget.try_take(*hog, t0 + 1600ms));
}

TEST(StreamBudgetTest, APlaceOfAComputerAtItsShareIsKeptForItsOwnClaim) {
  // The process has places to spare; the computer has none.
  StreamBudget budget(limits(8, 4, 4));
  auto hog = budget.join("a");
  auto newcomer = budget.join("a");
  ASSERT_EQ(take(budget, *hog, 4), 4);
  EXPECT_FALSE(budget.try_take(*newcomer, t0));
  budget.give_back(*hog);
  EXPECT_FALSE(budget.try_take(*hog, t0 + 10ms));
  EXPECT_TRUE(budget.try_take(*newcomer, t0 + 1s));
  EXPECT_EQ(budget.held_by("a"), 4u);
}

TEST(StreamBudgetTest, AClaimLapsesWhenItsClientStopsAsking) {
  StreamBudget budget(limits(2, 2, 2));
  auto hog = budget.join("hog");
  auto quitter = budget.join("quitter");
  ASSERT_EQ(take(budget, *hog, 2), 2);
  EXPECT_FALSE(budget.try_take(*quitter, t0));
  budget.give_back(*hog);
  EXPECT_FALSE(budget.try_take(*hog, t0 + 1900ms));  // still kept
  EXPECT_TRUE(budget.try_take(*hog, t0 + 2100ms));   // 2 s after the last refusal
}

TEST(StreamBudgetTest, ClaimsAreServedInRankOrder) {
  // Three claimants; places come free one at a time. The one whose
  // computer holds fewest goes first, then the one holding fewest itself,
  // then the oldest claim.
  StreamBudget budget(limits(6, 6, 6));
  auto big = budget.join("big");
  auto small = budget.join("small");
  auto late = budget.join("late");
  auto early = budget.join("early");
  ASSERT_EQ(take(budget, *big, 4), 4);
  ASSERT_EQ(take(budget, *small, 1), 1);
  ASSERT_EQ(take(budget, *late, 1), 1);
  ASSERT_EQ(budget.in_use(), 6u);
  EXPECT_FALSE(budget.try_take(*early, t0));         // holds 0
  EXPECT_FALSE(budget.try_take(*late, t0 + 10ms));   // holds 1, claims later
  EXPECT_FALSE(budget.try_take(*small, t0 + 20ms));  // holds 1, claims last
  EXPECT_FALSE(budget.try_take(*big, t0 + 30ms));    // holds 4
  budget.give_back(*big);
  auto at = t0 + 100ms;
  // Each place goes to the first in rank; the others are refused it.
  std::vector<std::pair<std::shared_ptr<StreamBudget::Share>, const char*>> order = {
      {early, "early"}, {late, "late"}, {small, "small"}};
  for (std::size_t i = 0; i < order.size(); ++i) {
    for (std::size_t j = i + 1; j < order.size(); ++j) {
      EXPECT_FALSE(budget.try_take(*order[j].first, at))
          << order[j].second << " before " << order[i].second;
    }
    EXPECT_FALSE(budget.try_take(*big, at));
    EXPECT_TRUE(budget.try_take(*order[i].first, at)) << order[i].second;
    if (i + 1 < order.size()) budget.give_back(*big);
  }
}

TEST(StreamBudgetTest, PlacesKeptForNewConnectionsStillHold) {
  StreamBudget budget(limits(4, 4, 4, 1));
  auto busy = budget.join("busy");
  auto fresh = budget.join("fresh");
  EXPECT_EQ(take(budget, *busy, 4), 3);
  EXPECT_TRUE(budget.try_take(*fresh));
}

TEST(StreamBudgetTest, ClaimsWakeTheConnectionsHoldingPlacesOnce) {
  StreamBudget budget(limits(2, 2, 2));
  int woken_holder = 0, woken_empty = 0;
  auto holder = budget.join("h", [&] { ++woken_holder; });
  auto empty = budget.join("e", [&] { ++woken_empty; });
  auto asker = budget.join("a");
  ASSERT_EQ(take(budget, *holder, 2), 2);
  EXPECT_FALSE(budget.try_take(*asker, t0));
  EXPECT_FALSE(budget.try_take(*asker, t0 + 500ms));  // the claim goes on
  EXPECT_EQ(woken_holder, 1);
  EXPECT_EQ(woken_empty, 0);  // it has nothing to give up
  // After the claims lapsed, a new one wakes them again.
  EXPECT_FALSE(budget.try_take(*asker, t0 + 3s));
  EXPECT_EQ(woken_holder, 2);
}

TEST(StreamBudgetTest, WhoIsAskedToGiveUpPlaces) {
  // "a" is at its computer's share; "b" holds the rest of the places.
  StreamBudget budget(limits(4, 4, 2));
  auto a1 = budget.join("a");
  auto a2 = budget.join("a");
  auto b = budget.join("b");
  ASSERT_EQ(take(budget, *a1, 2), 2);
  ASSERT_EQ(take(budget, *b, 2), 2);
  EXPECT_FALSE(budget.wanted(*a1, t0));  // no claim yet
  EXPECT_FALSE(budget.try_take(*a2, t0));
  // Only a place of its own computer helps a2.
  EXPECT_TRUE(budget.wanted(*a1, t0 + 10ms));
  EXPECT_FALSE(budget.wanted(*b, t0 + 10ms));
  // A claimant held back by the process's places wants any place.
  auto c = budget.join("c");
  EXPECT_FALSE(budget.try_take(*c, t0 + 20ms));
  EXPECT_TRUE(budget.wanted(*b, t0 + 30ms));
  EXPECT_FALSE(budget.wanted(*b, t0 + 5s));  // lapsed
}

// A connection refused only because it holds its own most claims
// nothing: giving places up elsewhere would not help it.
TEST(StreamBudgetTest, AConnectionAtItsOwnShareClaimsNothing) {
  StreamBudget budget(limits(4, 2, 4));
  auto greedy = budget.join("g");
  ASSERT_EQ(take(budget, *greedy, 3), 2);
  EXPECT_FALSE(budget.claimed(t0));
}

}  // namespace
}  // namespace tarn::http2
