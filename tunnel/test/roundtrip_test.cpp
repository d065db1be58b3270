// Large transfers through a pair of streams, both directions at once,
// compared byte for byte against a regenerated copy of what was sent.
#include "support.hpp"

#include "tarn/tunnel/encrypted_stream.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <string_view>

namespace tarn::tunnel {
namespace {

using test::Bytes;

// Each direction carries this much. The sanitizer build is many times
// slower, so it moves less.
#ifdef TARN_ROUNDTRIP_BYTES
constexpr std::uint64_t TOTAL = TARN_ROUNDTRIP_BYTES;
#else
constexpr std::uint64_t TOTAL = std::uint64_t{1} << 30;
#endif

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// A deterministic byte source: the same seed gives the same bytes however
// they are split into calls.
class Source {
 public:
  Source(std::uint64_t seed, bool text) : state_(seed | 1), text_(text) {}

  void fill(std::uint8_t* out, std::size_t n) {
    while (n > 0) {
      if (pos_ == pending_.size()) refill();
      std::size_t take = std::min(n, pending_.size() - pos_);
      std::memcpy(out, pending_.data() + pos_, take);
      pos_ += take;
      out += take;
      n -= take;
    }
  }

 private:
  std::uint64_t next() {
    state_ ^= state_ >> 12;
    state_ ^= state_ << 25;
    state_ ^= state_ >> 27;
    return state_ * 0x2545F4914F6CDD1Dull;
  }

  void refill() {
    pos_ = 0;
    if (!text_) {
      for (std::size_t i = 0; i < pending_.size(); i += 8) {
        std::uint64_t v = next();
        std::memcpy(pending_.data() + i, &v, 8);
      }
      return;
    }
    // Pieces of a page of prose picked at random: compressible like text.
    const std::string& page = prose();
    std::size_t at = next() % (page.size() - pending_.size());
    std::memcpy(pending_.data(), page.data() + at, pending_.size());
  }

  static const std::string& prose() {
    static const std::string page = [] {
      static constexpr std::string_view WORDS[] = {
          "the",       "daemon",     "serves", "files",   "over",      "an",
          "encrypted", "tunnel",     "and",    "every",   "frame",     "carries",
          "one",       "compressed", "block",  "of",      "plaintext", "WebDAV",
          "requests",  "reach",      "mounts", "through", "HTTP/2",    "streams"};
      std::string out;
      std::uint64_t x = 88172645463325252ull;
      while (out.size() < 65536) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        out += WORDS[x % std::size(WORDS)];
        out += (x >> 40) % 11 == 0 ? '\n' : ' ';
      }
      return out;
    }();
    return page;
  }

  std::uint64_t state_;
  bool text_;
  std::array<std::uint8_t, 1024> pending_{};
  std::size_t pos_ = pending_.size();
};

// Writes TOTAL bytes of `source` in writes of varied sizes, then shuts down.
Task<void> produce(EncryptedTcpStream& s, Source source) {
  Bytes buf(200000);
  std::uint64_t sent = 0;
  std::size_t sizes[] = {61440, 1, 100000, 8000, 65244, 3, 20000};
  std::size_t k = 0;
  while (sent < TOTAL) {
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(sizes[k++ % 7], TOTAL - sent));
    source.fill(buf.data(), n);
    auto [ec, written] = co_await asio::async_write(s, asio::buffer(buf.data(), n), use_tuple);
    if (ec) throw std::runtime_error("write: " + ec.message());
    sent += written;
  }
  auto [ec] = co_await s.async_shutdown(use_tuple);
  if (ec) throw std::runtime_error("shutdown: " + ec.message());
}

// Reads until the end of the stream, comparing with `expected`. Returns the
// number of bytes that matched before the first difference (all of them
// when none).
Task<std::uint64_t> consume(EncryptedTcpStream& s, Source expected) {
  Bytes buf(70000), want(70000);
  std::uint64_t matched = 0;
  std::size_t sizes[] = {65536, 4096, 17, 70000};
  std::size_t k = 0;
  while (true) {
    std::size_t room = sizes[k++ % 4];
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf.data(), room), use_tuple);
    if (ec == asio::error::eof) co_return matched;
    if (ec) throw std::runtime_error("read: " + ec.message());
    expected.fill(want.data(), n);
    if (std::memcmp(buf.data(), want.data(), n) != 0) co_return matched;
    matched += n;
  }
}

void round_trip(bool text) {
  asio::io_context ctx;
  auto sockets = test::socket_pair(ctx);
  auto transports = test::transport_pair();
  EncryptedTcpStream a(std::move(sockets.client), std::move(transports.initiator));
  EncryptedTcpStream b(std::move(sockets.server), std::move(transports.responder));

  std::uint64_t got_at_a = 0, got_at_b = 0;
  int done = 0;
  auto count = [&](std::exception_ptr e, auto...) {
    ++done;
    if (e) std::rethrow_exception(e);
  };
  asio::co_spawn(ctx, produce(a, Source(1, text)), count);
  asio::co_spawn(ctx, produce(b, Source(2, text)), count);
  asio::co_spawn(
      ctx, [&]() -> Task<void> { got_at_b = co_await consume(b, Source(1, text)); }, count);
  asio::co_spawn(
      ctx, [&]() -> Task<void> { got_at_a = co_await consume(a, Source(2, text)); }, count);
  ctx.run();
  EXPECT_EQ(done, 4);
  EXPECT_EQ(got_at_b, TOTAL);
  EXPECT_EQ(got_at_a, TOTAL);
}

TEST(RoundTrip, RandomBytesBothWays) { round_trip(false); }
TEST(RoundTrip, TextBothWays) { round_trip(true); }

}  // namespace
}  // namespace tarn::tunnel
