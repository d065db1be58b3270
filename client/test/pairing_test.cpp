// The pairing client's half: the code it shows and the answers it takes.
#include "tarn/client/pairing.hpp"
#include "tarn/tunnel/noise/keys.hpp"
#include "tarn/tunnel/noise_params.hpp"
#include "tarn/tunnel/pairing_proof.hpp"

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

namespace tarn::client {
namespace {

using namespace std::chrono_literals;
namespace ip = boost::asio::ip;

// Repeatable codes: byte i is seed + 7 * i, cut to eight bits, so code_of(1) begins 1, 8, 15. Two
// different seeds give codes that differ in every byte.
config::PairingCode code_of(std::uint8_t seed) {
  config::PairingCode code{};
  for (std::size_t i = 0; i < code.size(); ++i) code[i] = std::uint8_t(seed + i * 7);
  return code;
}

// An answer as a device would send it, with the pairing code first. A key of the wrong size or
// port 0 must get through the encoder, because the tests below want the reader to be the one that
// rejects them.
config::Bytes datagram(const config::PairingCode& code, std::string host = "Pauls-iPhone",
                       config::Bytes key = config::Bytes(32, 0xab), std::uint16_t port = 28988) {
  config::QrData data{code, std::move(host), port, std::move(key)};
  return config::encode_qr_data(data).value();
}

TEST(PairingCode, TheDaemonDecodesWhatWeShow) {
  for (auto address : {ip::make_address("192.168.1.7"), ip::make_address("127.0.0.1")}) {
    config::QrConnection offer{address, 40123, code_of(3)};
    auto text = pairing_code_text(offer);
    ASSERT_TRUE(text.starts_with("TA42~")) << text;
    // The daemon's side of the exchange: the text after the prefix.
    auto decoded = config::from_base64(std::string_view(text).substr(5));
    ASSERT_TRUE(decoded) << decoded.error().report();
    EXPECT_EQ(*decoded, offer);
    // Only URL-safe base64 characters: the text survives being typed or
    // pasted into a URL.
    EXPECT_EQ(text.find_first_not_of(
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", 5),
              std::string::npos);
  }
}

// The code commits to this computer's key, so the device can tell which
// tunnel comes from the computer that showed it; a fresh nonce each time,
// and 7 bits a byte so that the text stays on one line.
TEST(PairingCode, CommitsToTheComputersKeyWithAFreshNonce) {
  auto mine = tunnel::noise::generate_keypair(tunnel::noise_params()).value();
  auto other = tunnel::noise::generate_keypair(tunnel::noise_params()).value();
  auto a = fresh_pairing_code(mine.public_key);
  auto b = fresh_pairing_code(mine.public_key);
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  for (const auto& code : {*a, *b}) {
    EXPECT_TRUE(tunnel::pairing_code_commits_to(code, mine.public_key));
    EXPECT_FALSE(tunnel::pairing_code_commits_to(code, other.public_key));
    for (auto byte : code) EXPECT_LT(byte, 0x80);
  }
}

TEST(PairingReply, TakesOnlyAnswersToItsCode) {
  auto code = code_of(1);
  auto source = ip::make_address("192.168.1.20");

  auto good = read_pairing_reply(datagram(code), code, source);
  ASSERT_TRUE(good) << good.error().report();
  ASSERT_TRUE(*good);
  EXPECT_EQ((*good)->ip, "192.168.1.20");  // the sender, not anything in the record
  EXPECT_EQ((*good)->port, 28988);
  EXPECT_EQ((*good)->hostname, "Pauls-iPhone");
  EXPECT_EQ((*good)->pubkey, config::Base64::encode(config::Bytes(32, 0xab)));

  // Not for us: ignored, not an error (anyone can send to the port).
  auto other = datagram(code_of(2));
  auto one_bit = datagram(code);
  one_bit[31] ^= 1;
  for (const auto& d :
       {other, one_bit, config::Bytes(code.begin(), code.begin() + 31), config::Bytes{}}) {
    auto r = read_pairing_reply(d, code, source);
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
  }
}

TEST(PairingReply, AnswersWithTheCodeButUnusableContentFail) {
  auto code = code_of(1);
  auto source = ip::make_address("10.1.2.3");
  struct Case {
    config::Bytes d;
    std::string says;
  };
  auto truncated = datagram(code);
  // Forty bytes keep the code whole but cut the record behind it, so this is a failed answer and
  // not a stranger's datagram.
  truncated.resize(40);
  // The bare code and the cut record fail in decoding. The last two decode well and fail on their
  // content, a 16-byte key and port 0.
  for (const auto& c : std::vector<Case>{
           {config::Bytes(code.begin(), code.end()), "cannot be read"},
           {truncated, "cannot be read"},
           {datagram(code, "h", config::Bytes(16, 1)), "16 bytes"},
           {datagram(code, "h", config::Bytes(32, 1), 0), "port 0"},
       }) {
    auto r = read_pairing_reply(c.d, code, source);
    ASSERT_FALSE(r) << c.says;
    EXPECT_NE(r.error().to_string().find(c.says), std::string::npos) << r.error().to_string();
  }
}

// A socket that serves both IPv6 and IPv4 reports IPv4 senders in the ::ffff: form. The stored
// address must be the plain IPv4 one.
TEST(PairingReply, MappedAddressesReadAsIpv4) {
  auto code = code_of(9);
  auto r = read_pairing_reply(datagram(code), code, ip::make_address("::ffff:192.168.1.9"));
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->ip, "192.168.1.9");
}

// Rounding up keeps the display from reaching 0:00 while time is left: 179.001 seconds count as
// 180 and show 3:00. A negative rest is shown as zero.
TEST(PairingReply, Countdown) {
  EXPECT_EQ(format_countdown(180s), "3:00");
  EXPECT_EQ(format_countdown(179s + 1ms), "3:00");  // rounded up
  EXPECT_EQ(format_countdown(9s), "0:09");
  EXPECT_EQ(format_countdown(0s), "0:00");
  EXPECT_EQ(format_countdown(-3s), "0:00");
}

// The wait on a real socket: foreign datagrams pass by, the answer ends it.
TEST(PairingReply, AwaitSkipsStrangersAndTakesTheAnswer) {
  boost::asio::io_context ctx;
  ip::udp::socket socket(ctx, ip::udp::endpoint(ip::address_v4::loopback(), 0));
  ip::udp::socket sender(ctx, ip::udp::endpoint(ip::address_v4::loopback(), 0));
  auto code = code_of(5);
  // All three are sent before the wait begins and queue up in the bound socket. The answer goes
  // last, so the wait has to get past a foreign code and a datagram of three bytes first.
  for (const auto& d : {datagram(code_of(6)), config::Bytes{1, 2, 3}, datagram(code, "the-one")}) {
    sender.send_to(boost::asio::buffer(d), socket.local_endpoint());
  }
  // Stays empty until the coroutine finishes, which separates "never finished" from "finished with
  // an error".
  std::optional<Result<config::ConnectionConfig>> got;
  int ticks = 0;
  // This only queues the coroutine; it runs inside ctx.run(), which returns once no work is left.
  // The locals captured by reference therefore outlive it.
  asio::co_spawn(
      ctx,
      [&]() -> Task<void> {
        got.emplace(co_await await_pairing_reply(socket, code, 5s, [&](auto) { ++ticks; }));
      },
      asio::detached);
  ctx.run();
  ASSERT_TRUE(got && *got) << (got ? got->error().report() : "no outcome");
  EXPECT_EQ((*got)->hostname, "the-one");
  EXPECT_EQ((*got)->ip, "127.0.0.1");
  // The countdown is reported at least once, even though the answer was already waiting.
  EXPECT_GE(ticks, 1);
}

TEST(PairingReply, AwaitGivesUpAtTheTimeLimit) {
  boost::asio::io_context ctx;
  ip::udp::socket socket(ctx, ip::udp::endpoint(ip::address_v4::loopback(), 0));
  std::vector<std::chrono::steady_clock::duration> ticks;
  std::optional<Result<config::ConnectionConfig>> got;
  asio::co_spawn(
      ctx,
      [&]() -> Task<void> {
        // A limit that is not a whole number of seconds shows the rounding: 1.2 seconds are
        // displayed as 0:02, both in the first tick and in the error message.
        got.emplace(co_await await_pairing_reply(socket, code_of(1), 1200ms,
                                                 [&](auto left) { ticks.push_back(left); }));
      },
      asio::detached);
  ctx.run();
  ASSERT_TRUE(got);
  ASSERT_FALSE(*got);
  EXPECT_EQ(got->error().kind(), ErrorKind::TimedOut);
  EXPECT_EQ(got->error().message(), "no answer from a device within 0:02");
  // The countdown starts at the limit, falls, and ends at zero.
  ASSERT_GE(ticks.size(), 2u);
  EXPECT_EQ(format_countdown(ticks.front()), "0:02");
  EXPECT_EQ(ticks.back(), std::chrono::steady_clock::duration::zero());
  // Read backwards the values must not fall, so in order they never rise; equal neighbours are
  // allowed.
  EXPECT_TRUE(std::is_sorted(ticks.rbegin(), ticks.rend()));
}

}  // namespace
}  // namespace tarn::client
