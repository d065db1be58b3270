// The body buffers and the frame-boundary tracker, fed in every split.
#include "buffers.hpp"

#include <gtest/gtest.h>

#include <numeric>
#include <random>
#include <string>

namespace tarn::http2::detail {
namespace {

// Counts up from `first` and wraps at 256, so bytes(300)[256] is 0 again; lost, doubled or swapped
// bytes show up in a comparison.
std::vector<std::uint8_t> bytes(std::size_t n, std::uint8_t first = 0) {
  std::vector<std::uint8_t> v(n);
  std::iota(v.begin(), v.end(), first);
  return v;
}

TEST(ChunkQueue, KeepsOrderAcrossChunksAndTinyAppends) {
  ChunkQueue q;
  // More than three minimum chunks, and no whole number of them, so the data cannot end on a
  // multiple of that size.
  auto data = bytes(3 * ChunkQueue::kMinChunk + 123);
  std::mt19937 rng(7);
  std::size_t in = 0, out = 0;
  std::vector<std::uint8_t> got;
  while (out < data.size()) {
    if (in < data.size() && rng() % 2) {
      // About one append in three is a single byte; the others reach 39999 bytes and may be empty.
      // The min() keeps the last one inside `data`.
      std::size_t n = std::min<std::size_t>(data.size() - in, rng() % 3 == 0 ? 1 : rng() % 40000);
      q.append(data.data() + in, n);
      in += n;
    } else {
      std::vector<std::uint8_t> buf(rng() % 30000 + 1);
      std::size_t n = q.read(buf);
      // The buffer may be larger than what is queued. With in == out this demands a read of 0
      // bytes, and the loop simply tries again.
      EXPECT_LE(n, in - out);
      got.insert(got.end(), buf.begin(), buf.begin() + n);
      out += n;
    }
    EXPECT_EQ(q.size(), in - out);
  }
  EXPECT_EQ(got, data);
  EXPECT_TRUE(q.empty());
}

TEST(ByteRing, WrapsAroundAndKeepsTheRegionInFlightValid) {
  ByteRing ring;
  ring.allocate(1000);
  auto data = bytes(100000);
  std::mt19937 rng(11);
  std::size_t in = 0;
  std::vector<std::uint8_t> got;
  while (got.size() < data.size()) {
    auto space = ring.free_span();
    std::size_t n = std::min<std::size_t>({space.size(), data.size() - in, rng() % 700});
    // Bytes are taken off the front while the fill is "in flight".
    std::size_t take = std::min<std::size_t>(ring.size(), rng() % 500);
    // The order matters: the free span is taken first, then bytes are popped, and only then is the
    // span filled and committed. A pop() that moved or reset the storage would spoil the bytes
    // written through `space`.
    std::vector<std::uint8_t> out(take);
    ring.pop(out.data(), take);
    got.insert(got.end(), out.begin(), out.end());
    std::copy_n(data.begin() + in, n, space.begin());
    ring.commit(n);
    in += n;
    // Once the input is used up, one last pop takes all that is left, which brings `got` to full
    // size and ends the loop.
    if (in == data.size()) {
      std::vector<std::uint8_t> rest(ring.size());
      ring.pop(rest.data(), rest.size());
      got.insert(got.end(), rest.begin(), rest.end());
    }
    ASSERT_LE(ring.size(), ring.capacity());
  }
  EXPECT_EQ(got, data);
}

// The preface, a SETTINGS frame, a 300-byte DATA frame and a PING.
std::string frames() {
  // Lengths are given explicitly because the frame heads contain NUL bytes. A head is 9 bytes and
  // starts with a 24-bit length: 00 01 2c is 300, the size of the DATA payload.
  std::string s = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  s += std::string("\0\0\0\4\0\0\0\0\0", 9);
  s += std::string("\0\x01\x2c\0\x01\0\0\0\x01", 9) + std::string(300, 'x');
  s += std::string("\0\0\x08\x06\0\0\0\0\0", 9) + std::string(8, 'p');
  return s;
}

std::vector<std::size_t> boundaries() { return {0, 24, 33, 33 + 9 + 300, frames().size()}; }

TEST(FrameTracker, TellsFrameBoundariesOneByteAtATime) {
  auto s = frames();
  auto ends = boundaries();
  FrameTracker t(24);
  // Checked before byte i is fed, so i = 0 tests a fresh tracker and i = s.size() the whole input,
  // with nothing left to feed.
  for (std::size_t i = 0; i <= s.size(); ++i) {
    bool boundary = std::find(ends.begin(), ends.end(), i) != ends.end() && i != 24;
    // After the preface alone no frame has begun yet: that is clean too.
    if (i == 24) boundary = true;
    EXPECT_EQ(t.clean_end(), boundary) << "after " << i << " bytes";
    if (i < s.size()) t.feed(reinterpret_cast<const std::uint8_t*>(s.data()) + i, 1);
  }
}

TEST(FrameTracker, TellsFrameBoundariesInRandomSplits) {
  auto s = frames();
  auto ends = boundaries();
  std::mt19937 rng(3);
  for (int round = 0; round < 200; ++round) {
    FrameTracker t(24);
    std::size_t pos = 0;
    while (pos < s.size()) {
      // Pieces of 1 to 64 bytes can stop inside a head or run over several boundaries at once: 20
      // bytes fed from offset 20 pass both 24 and 33 and end inside the DATA frame.
      std::size_t n = std::min<std::size_t>(s.size() - pos, rng() % 64 + 1);
      t.feed(reinterpret_cast<const std::uint8_t*>(s.data()) + pos, n);
      pos += n;
      bool boundary = std::find(ends.begin(), ends.end(), pos) != ends.end();
      ASSERT_EQ(t.clean_end(), boundary) << "after " << pos << " bytes";
    }
  }
}

}  // namespace
}  // namespace tarn::http2::detail
