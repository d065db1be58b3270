// WriteBehind over a disk double: whatever the pieces and buffers, what is
// flushed is what was written; trips carry whole chunks; a failure on the
// pool is reported by a later write or by flush, and from then on by every
// call, with nothing left under way after flush; a writer dropped mid-way
// lets go of its buffers once its writes on the pool are done.
#include "write_behind.hpp"

#include "tarn/testing/nth_call.hpp"
#include "tarn/testing/run_task.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>

namespace tarn::dav {
namespace {

using namespace std::chrono_literals;
using tarn::testing::run_task;

constexpr std::size_t kChunk = 64 * 1024;

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 251 + i / 13) & 0xff);
  return s;
}

// A disk the test controls.
struct FakeDisk {
  tarn::testing::NthCall faults;                 // write_at calls that fail
  std::optional<std::shared_future<void>> gate;  // write_at waits for it first
  std::atomic<int> under_way{0};
  std::mutex mutex;
  std::string content;
  std::vector<std::pair<std::uint64_t, std::size_t>> writes;  // offsets and sizes, in order
};

WriteBehind::WriteAt sink_of(std::shared_ptr<FakeDisk> d) {
  return [d](std::uint64_t offset, std::span<const std::uint8_t> data) -> FsResult<void> {
    ++d->under_way;
    if (d->gate) d->gate->wait();
    FsResult<void> out;
    if (d->faults.next("write")) {
      out = FsError::from_errno(ENOSPC, "write");
    } else {
      std::lock_guard lock(d->mutex);
      if (d->content.size() < offset + data.size()) d->content.resize(offset + data.size());
      std::memcpy(d->content.data() + offset, data.data(), data.size());
      d->writes.emplace_back(offset, data.size());
    }
    --d->under_way;
    return out;
  };
}

// Writes `bytes` in pieces of varying size from `offset` on, then flushes;
// the first failure any call reported, and whether every call after it
// reported one too.
struct Outcome {
  std::optional<FsError> failure;
  bool sticky = true;
};

Task<Outcome> write_all(WriteBehind& w, std::string_view bytes, std::uint64_t offset = 0) {
  // An upload's piece, a byte, a small page, more than a chunk.
  const std::size_t sizes[] = {256 * 1024 / 4, 1, 4096, 3 * kChunk / 2};
  Outcome out;
  auto note = [&](const FsResult<void>& r) {
    if (!r && !out.failure)
      out.failure = r.error();
    else if (r && out.failure)
      out.sticky = false;
  };
  for (std::size_t i = 0, pos = 0; pos < bytes.size(); ++i) {
    std::size_t n = std::min(sizes[i % std::size(sizes)], bytes.size() - pos);
    auto piece = std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()) + pos, n);
    note(co_await w.write(offset + pos, piece));
    pos += n;
  }
  note(co_await w.flush());
  co_return out;
}

void until_given_back(const MemoryBudget& budget) {
  for (auto end = std::chrono::steady_clock::now() + 10s; budget.held() != 0;) {
    ASSERT_LT(std::chrono::steady_clock::now(), end) << budget.held() << " bytes never came back";
    std::this_thread::sleep_for(1ms);
  }
}

TEST(WriteBehind, WhatIsFlushedIsWhatWasWrittenWhateverTheBuffers) {
  struct Case {
    const char* name;
    std::size_t size;
    std::size_t buffers;  // what the budget can give
  };
  const Case cases[] = {
      {"one byte", 1, 2},
      {"one piece", 60 * 1024, 2},
      {"chunks and a tail", 5 * kChunk + 3, 2},
      {"many chunks", 20 * kChunk, 2},
      {"one buffer", 5 * kChunk + 3, 1},
      {"no buffer: a trip per write", 5 * kChunk + 3, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = std::make_shared<FakeDisk>();
    auto budget = std::make_shared<MemoryBudget>(c.buffers * kChunk);
    auto bytes = pattern(c.size);
    asio::io_context ctx;
    {
      WriteBehind w(sink_of(d), kChunk, budget);
      auto out = run_task(ctx, write_all(w, bytes));
      EXPECT_FALSE(out.failure) << out.failure->to_string();
      EXPECT_LE(w.buffers(), c.buffers);
    }
    until_given_back(*budget);
    std::lock_guard lock(d->mutex);
    EXPECT_TRUE(d->content == bytes) << "the bytes differ";
    if (c.buffers == 0 || d->writes.size() < 2) continue;
    // The first piece went through on its own; after it every trip but the
    // last carried a whole chunk, in order.
    std::uint64_t expect = d->writes.front().second;
    for (std::size_t i = 1; i < d->writes.size(); ++i) {
      auto [offset, size] = d->writes[i];
      EXPECT_EQ(offset, expect);
      if (i + 1 < d->writes.size()) {
        EXPECT_EQ(size, kChunk) << "trip " << i;
      }
      expect += size;
    }
  }
}

TEST(WriteBehind, TheFirstPieceIsWrittenAtOnceWithoutABuffer) {
  auto d = std::make_shared<FakeDisk>();
  auto budget = std::make_shared<MemoryBudget>(2 * kChunk);
  asio::io_context ctx;
  WriteBehind w(sink_of(d), kChunk, budget);
  auto bytes = pattern(1000);
  auto r = run_task(ctx, w.write(0, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                              bytes.size())));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(w.buffers(), 0u);
  EXPECT_EQ(budget->held(), 0u);
  std::lock_guard lock(d->mutex);
  EXPECT_TRUE(d->content == bytes);
}

TEST(WriteBehind, AFailureOnThePoolComesBackLaterAndStays) {
  const auto bytes = pattern(6 * kChunk + 5);
  // Count the trips of a run that does not fail.
  int trips = 0;
  {
    auto d = std::make_shared<FakeDisk>();
    asio::io_context ctx;
    WriteBehind w(sink_of(d), kChunk, std::make_shared<MemoryBudget>(2 * kChunk));
    ASSERT_FALSE(run_task(ctx, write_all(w, bytes)).failure);
    trips = d->faults.calls();
  }
  ASSERT_GT(trips, 3);
  for (int n = 1; n <= trips; ++n) {
    SCOPED_TRACE("write " + std::to_string(n) + " fails");
    auto d = std::make_shared<FakeDisk>();
    d->faults.arm(n);
    auto budget = std::make_shared<MemoryBudget>(2 * kChunk);
    asio::io_context ctx;
    WriteBehind w(sink_of(d), kChunk, budget);
    auto out = run_task(ctx, write_all(w, bytes));
    ASSERT_TRUE(out.failure.has_value()) << "flush must know of it at the latest";
    EXPECT_EQ(out.failure->code(), FsErrc::InsufficientStorage);
    EXPECT_TRUE(out.sticky) << "a call after the failure succeeded";
    EXPECT_EQ(d->under_way, 0) << "flush returned with a write still under way";
    auto again = run_task(
        ctx, w.write(bytes.size(),
                     std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>("x"), 1)));
    EXPECT_FALSE(again.ok());
  }
}

TEST(WriteBehind, BytesThatDoNotFollowSendWhatWasGatheredFirst) {
  auto d = std::make_shared<FakeDisk>();
  auto budget = std::make_shared<MemoryBudget>(2 * kChunk);
  asio::io_context ctx;
  WriteBehind w(sink_of(d), kChunk, budget);
  auto a = pattern(3 * kChunk + 10);
  auto b = pattern(kChunk / 2);
  // Back over the start of what was written, then beyond its end.
  ASSERT_FALSE(run_task(ctx, write_all(w, a)).failure);
  ASSERT_FALSE(run_task(ctx, write_all(w, b, 100)).failure);
  ASSERT_FALSE(run_task(ctx, write_all(w, b, 5 * kChunk)).failure);
  std::string expect = a;
  expect.replace(100, b.size(), b);
  expect.resize(5 * kChunk, '\0');
  expect += b;
  std::lock_guard lock(d->mutex);
  EXPECT_TRUE(d->content == expect);
}

TEST(WriteBehind, AWriterDroppedMidWayGivesItsBuffersBackWhenItsWritesEnd) {
  auto d = std::make_shared<FakeDisk>();
  auto budget = std::make_shared<MemoryBudget>(2 * kChunk);
  asio::io_context ctx;
  std::promise<void> open_gate;
  auto bytes = pattern(3 * kChunk);
  {
    WriteBehind w(sink_of(d), kChunk, budget);
    auto span = std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    ASSERT_TRUE(run_task(ctx, w.write(0, span.first(10))).ok());
    d->gate = open_gate.get_future().share();
    // A whole chunk goes to the pool and waits there; the next is gathered.
    ASSERT_TRUE(run_task(ctx, w.write(10, span.subspan(10, kChunk + 100))).ok());
    EXPECT_EQ(budget->held(), 2 * kChunk);
  }  // dropped with a write under way and bytes gathered
  std::weak_ptr<FakeDisk> disk = d;
  d.reset();
  EXPECT_EQ(budget->held(), kChunk) << "the gathering buffer went back at once";
  open_gate.set_value();
  until_given_back(*budget);
  for (auto end = std::chrono::steady_clock::now() + 10s; !disk.expired();) {
    ASSERT_LT(std::chrono::steady_clock::now(), end);
    std::this_thread::sleep_for(1ms);
  }
}

}  // namespace
}  // namespace tarn::dav
