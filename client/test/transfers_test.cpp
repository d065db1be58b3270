// What the live status line is made from: the names transfers show and the
// bookkeeping of bodies in flight.
#include "tarn/client/gateway.hpp"

#include <gtest/gtest.h>

namespace tarn::client {
namespace {

TEST(Transfers, NamesAreTheDecodedLastSegment) {
  struct Case {
    std::string target, name;
  };
  for (const auto& c : std::vector<Case>{
           {"/Files/big.bin", "big.bin"},
           {"/Files/My%20Movie.mov", "My Movie.mov"},
           {"/Files/Zo%C3%A9.jpg?x=1", "Zoé.jpg"},
           {"/Files/folder/", "folder"},
           {"/", "/"},
           {"/a/evil%1b%5b2Jname", "evil?[2Jname"},  // no escape sequence reaches the terminal
           {"/a/raw\x1b", "raw?"},
           {"/a/half%4", "half%4"},
           {"/a/bad%zz", "bad%zz"},
       }) {
    EXPECT_EQ(transfer_name(c.target), c.name) << c.target;
  }
}

TEST(Transfers, InFlightUntilFinishedThenReportedOnce) {
  Transfers t;
  auto down = t.begin("big.bin", false, 100);
  auto up = t.begin("clip.mov", true, std::nullopt);
  t.add(down, 40);
  t.add(down, 2);
  t.add(up, 7);
  auto live = t.in_flight();
  ASSERT_EQ(live.size(), 2u);
  EXPECT_EQ(live[0].second.name, "big.bin");
  EXPECT_EQ(live[0].second.done, 42u);
  EXPECT_EQ(live[0].second.total, 100u);
  EXPECT_TRUE(live[1].second.upload);
  t.finish(down, true);
  t.finish(down, true);  // once only
  t.add(down, 5);        // late counts of a finished transfer are dropped
  auto done = t.take_finished();
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].done, 42u);
  EXPECT_TRUE(done[0].complete);
  EXPECT_TRUE(t.take_finished().empty());
  EXPECT_EQ(t.in_flight().size(), 1u);
}

TEST(Transfers, FinishedOnesAreKeptWithinABound) {
  Transfers t;
  for (std::size_t i = 0; i < Transfers::kMaxFinished + 10; ++i) {
    t.finish(t.begin("f" + std::to_string(i), false, std::nullopt), false);
  }
  auto done = t.take_finished();
  ASSERT_EQ(done.size(), Transfers::kMaxFinished);
  EXPECT_EQ(done.front().name, "f10");  // the oldest went first
  EXPECT_EQ(done.back().name, "f" + std::to_string(Transfers::kMaxFinished + 9));
}

}  // namespace
}  // namespace tarn::client
