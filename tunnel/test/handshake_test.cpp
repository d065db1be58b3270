// The tunnel handshake end to end on loopback: a real responder against a
// real initiator, or against a client that misbehaves in one way.
#include "support.hpp"

#include "tarn/testing/log_capture.hpp"
#include "tarn/tunnel/handshake.hpp"
#include "tarn/tunnel/net.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <random>

namespace tarn::tunnel {
namespace {

using test::Bytes;
using testing::LogCapture;
using Outcome = Result<std::optional<noise::TransportState>>;

constexpr Nanos SECOND = 1'000'000'000;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// A clock that runs `seconds` off the system's. The sign is handled apart so that only
// non-negative numbers are cast to Nanos; shifted(-6) subtracts 6 * SECOND. A failure of the
// system clock is passed on.
Clock shifted(long long seconds) {
  return [seconds]() -> Result<Nanos> {
    TARN_TRY(Nanos now, system_clock_now());
    return seconds >= 0 ? now + static_cast<Nanos>(seconds) * SECOND
                        : now - static_cast<Nanos>(-seconds) * SECOND;
  };
}

// The bytes a client with this clock would send first. The tests below count on 260 of them, of
// which the responder reads 146 before it judges the time.
Bytes opening_at(Clock clock) {
  auto o = make_opening(clock).value();
  return Bytes(o.begin(), o.end());
}

// Takes the bytes by value so that they live in the coroutine until the write is done. The write's
// error is dropped on purpose: a responder that refuses early may close while the client is still
// sending.
Task<void> send(asio::ip::tcp::socket& s, Bytes bytes) {
  co_await asio::async_write(s, asio::buffer(bytes), use_tuple);
}

struct HandshakeTest : ::testing::Test {
  LogCapture& logs = LogCapture::install();
  asio::io_context ctx;
  test::SocketPair pair = test::socket_pair(ctx);
  noise::NoiseParams params = noise_params();
  noise::Keypair server_keys = noise::generate_keypair(params).value();
  // The client's address as the server sees it, which is how the expected log lines name it.
  std::string peer = peer_text(pair.server.remote_endpoint());
  std::size_t leftover = 0;

  // Records from an earlier test would otherwise count towards this one.
  HandshakeTest() { logs.clear(); }

  // Runs the responder against `client`; afterwards the bytes the responder
  // left unread are in `leftover`, and its socket is closed (as the tunnel
  // task drops it), so the client sees the end.
  Outcome serve(Task<void> client) {
    bool client_done = false;
    asio::co_spawn(ctx, std::move(client), [&](std::exception_ptr e) {
      client_done = true;
      if (e) std::rethrow_exception(e);
    });
    auto responder = build_responder(params, server_keys.private_key);
    EXPECT_TRUE(responder);
    Outcome out = test::run_task(ctx,
                                 responder_handshake(pair.server, peer, std::move(*responder)));
    leftover = test::settled_available(pair.server);
    pair.server.close();
    while (!client_done) ctx.run_one();
    return out;
  }

  // serve(), with the responder built only when the opening has passed,
  // counting the builds.
  Outcome serve_built(Task<void> client, HandshakeLimits limits, int& builds,
                      bool build_fails = false) {
    bool client_done = false;
    asio::co_spawn(ctx, std::move(client), [&](std::exception_ptr e) {
      client_done = true;
      if (e) std::rethrow_exception(e);
    });
    // Holds references to locals and parameters, which is enough because the handshake ends inside
    // this function.
    ResponderBuilder build = [&]() -> Result<noise::HandshakeState> {
      // Counted before the forced failure, so a failed build counts as well.
      ++builds;
      if (build_fails) return Error::msg("invalid private key length");
      return build_responder(params, server_keys.private_key);
    };
    Outcome out = test::run_task(ctx, responder_handshake(pair.server, peer, build, limits));
    leftover = test::settled_available(pair.server);
    pair.server.close();
    while (!client_done) ctx.run_one();
    return out;
  }

  // Takes the server's public key as an argument so that a test can hand the client a wrong one.
  noise::HandshakeState initiator(std::span<const std::uint8_t> server_public) {
    return build_initiator(params, server_public).value();
  }

  // Filters by target so that records from other parts of the program don't upset the exact
  // counts.
  std::vector<testing::CapturedRecord> handshake_logs() {
    std::vector<testing::CapturedRecord> out;
    for (auto& r : logs.records()) {
      if (r.target == HANDSHAKE_LOG_TARGET) out.push_back(r);
    }
    return out;
  }

  // Compares the whole chain, outermost context first. The ASSERT leaves only this helper, so the
  // calling test goes on after a failure.
  void expect_error(const Outcome& out, std::vector<std::string> chain) {
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().chain(), chain);
  }
};

TEST_F(HandshakeTest, CompletesWithFourTraceLinesAndOneInfoLine) {
  // Starts as an error, so a client that never finishes its handshake can't pass for a success.
  Result<noise::TransportState> client_side = Error::msg("not run");
  Outcome out = serve([&]() -> Task<void> {
    client_side = co_await initiator_handshake(pair.client, initiator(server_keys.public_key));
  }());
  ASSERT_TRUE(out) << out.error().report();
  ASSERT_TRUE(out->has_value());
  ASSERT_TRUE(client_side) << client_side.error().report();

  using log::Level;
  auto records = handshake_logs();
  ASSERT_EQ(records.size(), 5u);
  std::vector<std::pair<Level, std::string>> got;
  for (auto& r : records) got.emplace_back(r.level, r.message);
  // One line for the opening, one for each of the three messages and a last one for the result, in
  // the order they happen.
  EXPECT_EQ(got, (std::vector<std::pair<Level, std::string>>{
                     {Level::Trace, peer + " -> magic is ok"},
                     {Level::Trace, peer + " -> got 0,2"},
                     {Level::Trace, "sent 2,1 -> " + peer},
                     {Level::Trace, peer + " -> got 4,5"},
                     {Level::Info, "connection established by " + peer},
                 }));

  // Both ends hold matching transport states.
  auto& server_transport = **out;
  // The hash covers everything exchanged, so equal hashes mean that both ends saw the same
  // handshake.
  EXPECT_TRUE(std::equal(server_transport.handshake_hash().begin(),
                         server_transport.handshake_hash().end(),
                         client_side->handshake_hash().begin()));
  // Sends one message from client to server to show that the keys match in that direction. Three
  // bytes and the 16-byte tag make 19, well within the 64-byte buffers.
  Bytes msg = {1, 2, 3}, wire(64), back(64);
  auto n = client_side->write_message(msg, wire).value();
  auto m = server_transport.read_message(std::span(wire).first(n), back);
  ASSERT_TRUE(m);
  EXPECT_EQ(Bytes(back.begin(), back.begin() + *m), msg);
}

// Six seconds behind is too old. The responder stops after the first 146 of 260 bytes, which
// leaves 114 unread, and reports an empty optional, not an error.
TEST_F(HandshakeTest, AStaleOpeningEndsQuietlyAfter146Bytes) {
  Outcome out = serve(send(pair.client, opening_at(shifted(-6))));
  ASSERT_TRUE(out) << out.error().report();
  EXPECT_FALSE(out->has_value());
  EXPECT_EQ(leftover, 114u);
  EXPECT_TRUE(handshake_logs().empty());
}

// Only age is refused: a clock 3600 seconds ahead passes, while one 6 seconds behind does not.
TEST_F(HandshakeTest, AnOpeningAnHourAheadIsAccepted) {
  Result<noise::TransportState> client_side = Error::msg("not run");
  Outcome out = serve([&]() -> Task<void> {
    client_side = co_await initiator_handshake(pair.client, initiator(server_keys.public_key),
                                               shifted(3600));
  }());
  ASSERT_TRUE(out) << out.error().report();
  EXPECT_TRUE(out->has_value());
  EXPECT_TRUE(client_side);
}

TEST_F(HandshakeTest, AChangedMagicByteEndsQuietlyAfter260Bytes) {
  Bytes wire = opening_at(system_clock_now);
  // Flips one bit beyond the head, so the time check passes and the refusal comes from the second
  // part.
  wire[OPENING_HEAD_LEN + 57] ^= 0x20;
  wire.insert(wire.end(), {9, 9, 9});  // must stay unread
  Outcome out = serve(send(pair.client, wire));
  ASSERT_TRUE(out) << out.error().report();
  EXPECT_FALSE(out->has_value());
  EXPECT_EQ(leftover, 3u);
  EXPECT_TRUE(handshake_logs().empty());
}

// The cut at 100 bytes falls inside the 146-byte head. Unlike a stale or changed opening, a short
// one is reported as an error.
TEST_F(HandshakeTest, APeerClosingInsideTheOpeningIsAnError) {
  Bytes wire = opening_at(system_clock_now);
  wire.resize(100);
  Outcome out = serve([&]() -> Task<void> {
    co_await send(pair.client, wire);
    // Without the close the responder would keep waiting for the missing bytes.
    pair.client.close();
  }());
  expect_error(out, {"failed to initialize handshake", "unexpected end of file"});
  EXPECT_EQ(out.error().kind(), ErrorKind::UnexpectedEof);
}

TEST_F(HandshakeTest, AnUnreadableClockIsAnError) {
  bool client_done = false;
  asio::co_spawn(ctx, send(pair.client, opening_at(system_clock_now)),
                 [&](std::exception_ptr) { client_done = true; });
  Clock broken = []() -> Result<Nanos> {
    return Error::msg("clock reads earlier than the unix epoch");
  };
  auto responder = build_responder(params, server_keys.private_key).value();
  Outcome out = test::run_task(ctx, responder_handshake(pair.server, peer, std::move(responder),
                                                        broken));
  expect_error(out, {"failed to initialize handshake", "clock reads earlier than the unix epoch"});
}

TEST_F(HandshakeTest, ASizePrefixOfZeroFailsTheFirstMessage) {
  Bytes wire = opening_at(system_clock_now);
  // Size prefixes travel scrambled, so a plain 0 byte would not stand for a size of zero.
  wire.push_back(scramble(0));
  Outcome out = serve(send(pair.client, wire));
  expect_error(out, {"failed to read handshake message 0,2", "invalid data"});
  EXPECT_EQ(handshake_logs().size(), 1u);  // "magic is ok" only
}

// A fresh opening followed by a first message of 64 random bytes.
Bytes opening_and_junk() {
  Bytes wire = opening_at(system_clock_now);
  Bytes junk(64);
  // A fixed seed gives the same junk in every run.
  std::mt19937 rng(1);
  for (auto& b : junk) b = static_cast<std::uint8_t>(rng());
  std::array<std::uint8_t, MAX_PREFIX_BYTES> prefix;
  std::size_t n = *encode_size_prefix(junk.size(), prefix);
  wire.insert(wire.end(), prefix.begin(), prefix.begin() + n);
  wire.insert(wire.end(), junk.begin(), junk.end());
  return wire;
}

// The size prefix is right and all 64 bytes arrive, so reading succeeds and the failure is one of
// parsing, unlike with the zero prefix above.
TEST_F(HandshakeTest, ARandomFirstMessageFailsToParse) {
  Bytes wire = opening_and_junk();
  Outcome out = serve(send(pair.client, wire));
  expect_error(out, {"failed to parse handshake message 0,2", "decryption failed"});
}

// Plays the initiator by hand up to the daemon's reply and then hangs up, which
// initiator_handshake() has no way to do.
TEST_F(HandshakeTest, APeerClosingAfterTheDaemonsMessageFailsTheThirdRead) {
  Outcome out = serve([&]() -> Task<void> {
    auto state = initiator(server_keys.public_key);
    co_await send(pair.client, opening_at(system_clock_now));
    Bytes msg(noise::MAX_MESSAGE_LEN);
    std::size_t n = state.write_message({}, msg).value();
    (void)co_await write_msg(pair.client, std::span(msg).first(n));
    std::vector<std::uint8_t> buffer;
    auto reply = co_await read_msg(pair.client, buffer);
    EXPECT_TRUE(reply);
    Bytes payload(16);
    // Reading the reply checks that the responder's half is right before the close: its payload is
    // the single byte RESPONDER_PAYLOAD.
    auto read = state.read_message(*reply, payload);
    EXPECT_TRUE(read);
    EXPECT_EQ(*read, 1u);
    EXPECT_EQ(payload[0], RESPONDER_PAYLOAD);
    pair.client.close();
  }());
  expect_error(out, {"failed to read handshake message 4,s", "unexpected end of file"});
  // Opening, first message received, second message sent; the third message and the result were
  // never logged.
  EXPECT_EQ(handshake_logs().size(), 3u);
}

// The client encrypts its first message for another key, so the daemon can't open it and closes
// without a reply. From the client's side this looks like a refused opening, and it is reported as
// one.
TEST_F(HandshakeTest, AWrongDaemonKeyIsRefusedOnBothSides) {
  auto other = noise::generate_keypair(params).value();
  Result<noise::TransportState> client_side = Error::msg("not run");
  Outcome out = serve([&]() -> Task<void> {
    client_side = co_await initiator_handshake(pair.client, initiator(other.public_key));
  }());
  expect_error(out, {"failed to parse handshake message 0,2", "decryption failed"});
  ASSERT_FALSE(client_side);
  EXPECT_EQ(client_side.error().message(), OPENING_REFUSED);
  EXPECT_EQ(client_side.error().outer_code(), TunnelErrc::opening_refused);
}

TEST_F(HandshakeTest, TheInitiatorTellsARefusedOpeningFromAFailedHandshake) {
  // A responder that answers with a message of the wrong shape.
  Result<noise::TransportState> client_side = Error::msg("not run");
  bool done = false;
  asio::co_spawn(
      ctx,
      [&]() -> Task<void> {
        client_side = co_await initiator_handshake(pair.client, initiator(server_keys.public_key));
      }(),
      [&](std::exception_ptr) { done = true; });
  std::vector<std::uint8_t> buffer;
  test::run_task(ctx, [&]() -> Task<void> {
    auto opening = co_await read_magic(pair.server, buffer);
    EXPECT_TRUE(opening && *opening == Opening::Accepted);
    EXPECT_TRUE(co_await read_msg(pair.server, buffer));
    Bytes junk(48, 0x33);
    EXPECT_TRUE(co_await write_msg(pair.server, junk));
  }());
  while (!done) ctx.run_one();
  ASSERT_FALSE(client_side);
  EXPECT_EQ(client_side.error().chain(),
            (std::vector<std::string>{std::string(HANDSHAKE_FAILED),
                                      "failed to parse handshake message 2,1",
                                      "decryption failed"}));
  EXPECT_EQ(client_side.error().outer_code(), TunnelErrc::handshake_failed);
}

// The bad length shows up when the responder is built, before any socket is involved.
TEST_F(HandshakeTest, ABadStaticKeyFailsToBuildTheResponder) {
  Bytes short_key(31, 1);
  auto r = build_responder(params, short_key);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "invalid private key length");
}

// Building is put off until a first message has been read, so peers that fail earlier cost no key
// work. The four cases stop at successive points, and only the last gets as far as a build.
TEST_F(HandshakeTest, TheResponderIsBuiltOnlyForAFirstMessageBehindAnOpeningThatPassed) {
  struct Case {
    const char* name;
    Bytes wire;
    int builds;
    bool quiet;  // dropped without an error
  };
  Bytes changed = opening_at(system_clock_now);
  // The changed byte lies behind the head, so this case passes the time check that stops the stale
  // one.
  changed[OPENING_HEAD_LEN + 3] ^= 1;
  Bytes no_message = opening_at(system_clock_now);
  no_message.push_back(scramble(0));  // a size prefix of zero
  Case cases[] = {
      {"stale", opening_at(shifted(-6)), 0, true},
      {"changed magic", changed, 0, true},
      {"passed, no message", no_message, 0, false},
      {"passed, a junk message", opening_and_junk(), 1, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // serve_built() closes the server's socket, so each case needs a new pair.
    pair = test::socket_pair(ctx);
    int builds = 0;
    Outcome out = serve_built(send(pair.client, c.wire), HandshakeLimits{}, builds);
    EXPECT_EQ(builds, c.builds);
    // A quiet drop is a Result that holds an empty optional, which converts to true; a reported
    // failure converts to false.
    EXPECT_EQ(bool(out), c.quiet);
  }
}

// Junk is enough as a first message, because the build comes after reading it and before parsing
// it. The failure is therefore about the key, not about decryption.
TEST_F(HandshakeTest, AResponderThatCannotBeBuiltFailsTheHandshake) {
  int builds = 0;
  Outcome out = serve_built(send(pair.client, opening_and_junk()), HandshakeLimits{}, builds,
                            /*build_fails=*/true);
  expect_error(out, {"failed to build encryption", "invalid private key length"});
}

TEST_F(HandshakeTest, MessagesAboveTheLimitAreRefusedBeforeTheirBytesAreRead) {
  // Our initiator's messages are 48 and 64 bytes: a limit of 64 lets it in,
  // 63 stops its second message and 47 its first.
  struct Case {
    std::size_t limit;
    std::vector<std::string> failure;
  };
  Case cases[] = {
      {64, {}},
      {63, {"failed to read handshake message 4,s", "message too long"}},
      {47, {"failed to read handshake message 0,2", "message too long"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.limit);
    pair = test::socket_pair(ctx);
    Result<noise::TransportState> client_side = Error::msg("not run");
    int builds = 0;
    Outcome out = serve_built(
        [&]() -> Task<void> {
          client_side = co_await initiator_handshake(pair.client,
                                                     initiator(server_keys.public_key));
        }(),
        HandshakeLimits{c.limit}, builds);
    if (!c.failure.empty()) {
      expect_error(out, c.failure);
    } else {
      EXPECT_TRUE(out && out->has_value());
      EXPECT_TRUE(client_side);
    }
  }
  pair = test::socket_pair(ctx);
  // A peer that announces more than the limit has none of its message read.
  Bytes wire = opening_at(system_clock_now);
  std::array<std::uint8_t, MAX_PREFIX_BYTES> prefix;
  std::size_t n = *encode_size_prefix(101, prefix);
  wire.insert(wire.end(), prefix.begin(), prefix.begin() + n);
  wire.insert(wire.end(), 101, 0x42);
  int builds = 0;
  Outcome out = serve_built(send(pair.client, wire), HandshakeLimits{100}, builds);
  expect_error(out, {"failed to read handshake message 0,2", "message too long"});
  EXPECT_EQ(leftover, 101u);
}

// The daemon's form: a static key loaded once per keypair.
TEST(StaticKeyResponder, AnswersOnlyItsOwnKey) {
  auto params = noise_params();
  auto keys = noise::generate_keypair(params).value();
  auto other = noise::generate_keypair(params).value();
  auto key = noise::StaticKey::from_private(keys.private_key).value();

  // The three messages in memory; true when both ends finished.
  auto handshake = [&](std::span<const std::uint8_t> server_public) {
    auto i = build_initiator(params, server_public).value();
    auto r = build_responder(params, key).value();
    std::vector<std::uint8_t> msg(noise::MAX_MESSAGE_LEN), payload(noise::MAX_MESSAGE_LEN);
    for (int step = 0; step < 3; ++step) {
      auto& from = step % 2 == 0 ? i : r;
      auto& to = step % 2 == 0 ? r : i;
      auto n = from.write_message({}, msg);
      if (!n) return false;
      if (!to.read_message(std::span(msg).first(*n), payload)) return false;
    }
    return std::move(i).into_transport_mode().ok() && std::move(r).into_transport_mode().ok();
  };
  EXPECT_TRUE(handshake(keys.public_key));
  EXPECT_FALSE(handshake(other.public_key));
}

}  // namespace
}  // namespace tarn::tunnel
