// ReadAhead over a file double: whatever the chunks, buffers and read
// sizes, the reader gets the file's bytes in order; trips carry whole
// chunks; a failed read reaches the reader exactly where its bytes would
// have been; a transfer dropped mid-way lets go of its buffers once its
// reads on the pool are done.
#include "read_ahead.hpp"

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
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
  return s;
}

// A file on a disk the test controls.
struct FakeFile {
  explicit FakeFile(std::string bytes) : content(std::move(bytes)) {}
  std::string content;
  // read_at calls that fail.
  tarn::testing::NthCall faults;
  // Whether read_now finds the bytes in memory.
  std::atomic<bool> in_memory{false};
  std::atomic<int> read_now_calls{0};
  // When set, read_at waits for it first at offsets from `gate_from` on.
  std::optional<std::shared_future<void>> gate;
  std::uint64_t gate_from = 0;
  std::mutex mutex;
  std::vector<std::pair<std::uint64_t, std::size_t>> asked;  // read_at's offsets and sizes

  std::size_t copy(std::uint64_t offset, std::span<std::uint8_t> buf) const {
    if (offset >= content.size()) return 0;
    std::size_t n = std::min<std::size_t>(buf.size(), content.size() - offset);
    std::memcpy(buf.data(), content.data() + offset, n);
    return n;
  }
};

ReadAhead::Source source_of(std::shared_ptr<FakeFile> f) {
  ReadAhead::Source s;
  s.read_at = [f](std::uint64_t offset, std::span<std::uint8_t> buf) -> FsResult<std::size_t> {
    if (f->gate && offset >= f->gate_from) f->gate->wait();
    {
      std::lock_guard lock(f->mutex);
      f->asked.emplace_back(offset, buf.size());
    }
    if (f->faults.next("read")) return FsError(FsErrc::Failed, "read: Input/output error");
    return f->copy(offset, buf);
  };
  s.read_now = [f](std::uint64_t offset,
                   std::span<std::uint8_t> buf) -> std::optional<FsResult<std::size_t>> {
    ++f->read_now_calls;
    if (!f->in_memory) return std::nullopt;
    return f->copy(offset, buf);
  };
  return s;
}

// What a reader gets reading to the end in pieces of varying size, and the
// failure that stopped it, if one did.
struct Outcome {
  std::string bytes;
  std::optional<FsError> failure;
};

Task<Outcome> read_all(ReadAhead& r) {
  // A GET's half ring, a byte, a small page, more than a chunk.
  const std::size_t sizes[] = {60 * 1024, 1, 4096, 3 * kChunk / 2};
  Outcome out;
  std::vector<std::uint8_t> buf(3 * kChunk / 2);
  for (std::size_t i = 0;; ++i) {
    auto n = co_await r.read(out.bytes.size(), std::span(buf).first(sizes[i % std::size(sizes)]));
    if (!n) {
      out.failure = n.error();
      co_return out;
    }
    if (*n == 0) co_return out;
    out.bytes.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
}

// Waits until the budget has every byte back (reads still on the pool
// give theirs back when they end).
void until_given_back(const MemoryBudget& budget) {
  for (auto end = std::chrono::steady_clock::now() + 10s; budget.held() != 0;) {
    ASSERT_LT(std::chrono::steady_clock::now(), end) << budget.held() << " bytes never came back";
    std::this_thread::sleep_for(1ms);
  }
}

TEST(ReadAhead, ReadsEveryByteInOrderWhateverTheBuffersAndSizes) {
  struct Case {
    const char* name;
    std::size_t size;
    std::size_t buffers;  // what the budget can give
  };
  const Case cases[] = {
      {"empty", 0, 2},
      {"less than a chunk", 1000, 2},
      {"one chunk exactly", kChunk, 2},
      {"chunks and a tail", 3 * kChunk + 17, 2},
      {"many chunks", 9 * kChunk, 2},
      {"one buffer", 3 * kChunk + 17, 1},
      {"no buffer: a trip per read", 3 * kChunk + 17, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = std::make_shared<FakeFile>(pattern(c.size));
    auto budget = std::make_shared<MemoryBudget>(c.buffers * kChunk);
    asio::io_context ctx;
    {
      ReadAhead r(source_of(f), kChunk, c.size, budget);
      auto out = run_task(ctx, read_all(r));
      EXPECT_FALSE(out.failure) << out.failure->to_string();
      EXPECT_EQ(out.bytes.size(), c.size);
      EXPECT_TRUE(out.bytes == f->content) << "the bytes differ";
      EXPECT_LE(r.buffers(), c.buffers);
    }
    until_given_back(*budget);
    std::lock_guard lock(f->mutex);
    if (c.buffers == 0) continue;
    // Every trip read a whole chunk from a chunk's start, once each:
    // nothing read twice, nothing past the end. The end comes with the last
    // chunk, short; only a file of whole chunks costs a trip to learn it.
    std::uint64_t expect = 0;
    for (auto [offset, size] : f->asked) {
      EXPECT_EQ(offset, expect);
      EXPECT_EQ(size, kChunk);
      expect += size;
    }
    EXPECT_EQ(f->asked.size(), c.size / kChunk + 1);
  }
}

TEST(ReadAhead, BytesInMemoryAreReadOnTheSpotUntilOneReadHasToWait) {
  auto f = std::make_shared<FakeFile>(pattern(4 * kChunk));
  auto budget = std::make_shared<MemoryBudget>(2 * kChunk);
  asio::io_context ctx;
  ReadAhead r(source_of(f), kChunk, f->content.size(), budget);
  std::vector<std::uint8_t> buf(60 * 1024);
  f->in_memory = true;
  std::uint64_t pos = 0;
  for (int i = 0; i < 3; ++i) pos += *run_task(ctx, r.read(pos, buf));
  EXPECT_EQ(pos, 3 * buf.size());
  EXPECT_TRUE(f->asked.empty()) << "no trip for bytes in memory";
  EXPECT_EQ(r.buffers(), 0u) << "nor any buffer";
  // The rest has to come from the disk; from then on it all comes from the
  // pool, even once it is in memory again.
  f->in_memory = false;
  int before = f->read_now_calls;
  std::string rest;
  for (;;) {
    auto n = run_task(ctx, r.read(pos, buf));
    ASSERT_TRUE(n.ok());
    if (*n == 0) break;
    rest.append(reinterpret_cast<const char*>(buf.data()), *n);
    pos += *n;
    f->in_memory = true;
  }
  EXPECT_EQ(f->read_now_calls, before + 1);
  EXPECT_TRUE(rest == f->content.substr(3 * buf.size()));
}

TEST(ReadAhead, AFailedReadReachesTheReaderWhereItsBytesWouldHaveBeen) {
  const std::size_t size = 5 * kChunk + 100;
  const int trips = 6;
  for (int n = 1; n <= trips; ++n) {
    SCOPED_TRACE("read " + std::to_string(n) + " fails");
    auto f = std::make_shared<FakeFile>(pattern(size));
    f->faults.arm(n);
    auto budget = std::make_shared<MemoryBudget>(2 * kChunk);
    asio::io_context ctx;
    {
      ReadAhead r(source_of(f), kChunk, size, budget);
      auto out = run_task(ctx, read_all(r));
      ASSERT_TRUE(out.failure.has_value());
      EXPECT_EQ(out.failure->code(), FsErrc::Failed);
      // Everything before the failed chunk, and not a byte less: the chunk
      // read ahead failed while the one before it was still being taken.
      EXPECT_EQ(out.bytes.size(), (n - 1) * kChunk);
      EXPECT_TRUE(out.bytes == f->content.substr(0, out.bytes.size()));
    }
    until_given_back(*budget);
  }
}

TEST(ReadAhead, AFileThatShrankEndsWhereItNowEnds) {
  // Opened at 4 chunks, 2.5 of them left.
  auto f = std::make_shared<FakeFile>(pattern(5 * kChunk / 2));
  auto budget = std::make_shared<MemoryBudget>(2 * kChunk);
  asio::io_context ctx;
  ReadAhead r(source_of(f), kChunk, 4 * kChunk, budget);
  auto out = run_task(ctx, read_all(r));
  EXPECT_FALSE(out.failure);
  EXPECT_TRUE(out.bytes == f->content);
}

TEST(ReadAhead, ATransferDroppedMidWayGivesItsBuffersBackWhenItsReadsEnd) {
  auto f = std::make_shared<FakeFile>(pattern(8 * kChunk));
  auto budget = std::make_shared<MemoryBudget>(2 * kChunk);
  asio::io_context ctx;
  std::promise<void> open_gate;
  f->gate = open_gate.get_future().share();
  f->gate_from = kChunk;
  {
    ReadAhead r(source_of(f), kChunk, f->content.size(), budget);
    std::vector<std::uint8_t> buf(1000);
    // The first chunk comes in; the one after it is read ahead, and held
    // up on the pool.
    auto n = run_task(ctx, r.read(0, buf));
    ASSERT_TRUE(n.ok());
    ASSERT_EQ(r.buffers(), 2u);
    EXPECT_EQ(budget->held(), 2 * kChunk);
  }  // dropped while its read ahead waits
  std::weak_ptr<FakeFile> file = f;
  f.reset();
  EXPECT_FALSE(file.expired()) << "the read under way still owns its source";
  EXPECT_EQ(budget->held(), kChunk) << "the idle buffer went back at once";
  open_gate.set_value();
  until_given_back(*budget);
  for (auto end = std::chrono::steady_clock::now() + 10s; !file.expired();) {
    ASSERT_LT(std::chrono::steady_clock::now(), end);
    std::this_thread::sleep_for(1ms);
  }
}

}  // namespace
}  // namespace tarn::dav
