// The computer's side against the daemon's, through the public entry
// points both use: connect_tunnel on one end; responder_handshake and
// EncryptedTcpStream on the other.
#include "support.hpp"

#include "tarn/tunnel/connect.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace tarn::tunnel {
namespace {

using test::Bytes;
// Makes failures arrive as an error code in a tuple instead of an exception, so that the tests can
// check them.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

struct ConnectTest : ::testing::Test {
  asio::io_context ctx;
  // Port 0 lets the system choose a free port; clients take it from local_endpoint().
  asio::ip::tcp::acceptor acceptor{ctx, {asio::ip::address_v4::loopback(), 0}};
  noise::NoiseParams params = noise_params();
  noise::Keypair server = noise::generate_keypair(params).value();

  // The daemon's tunnel and connection tasks, reduced to an echo of one
  // message: reads `n` bytes and writes them back.
  Task<void> daemon(std::size_t n, bool* accepted) {
    auto socket = co_await acceptor.async_accept(asio::use_awaitable);
    std::string peer = peer_text(socket.remote_endpoint());
    auto responder = build_responder(params, server.private_key).value();
    auto outcome = co_await responder_handshake(socket, peer, std::move(responder));
    *accepted = outcome && outcome->has_value();
    // Returning destroys the socket, and the client sees its connection end without an answer.
    if (!*accepted) co_return;
    // The first star unwraps the Result, the second the optional inside it.
    EncryptedTcpStream stream(std::move(socket), std::move(**outcome));
    Bytes data(n);
    auto [rec, got] = co_await asio::async_read(stream, asio::buffer(data), use_tuple);
    EXPECT_FALSE(rec);
    auto [wec, sent] = co_await asio::async_write(stream, asio::buffer(data), use_tuple);
    EXPECT_FALSE(wec);
    // Ends the stream in order, which the client's last read sees as eof.
    auto [sec] = co_await stream.async_shutdown(use_tuple);
    EXPECT_FALSE(sec);
  }

  // Only queues the daemon; it runs while the test drives `ctx`. `accepted` must outlive that run,
  // and an exception from the daemon comes out of the context's run call.
  void start_daemon(std::size_t n, bool* accepted) {
    asio::co_spawn(ctx, daemon(n, accepted), [](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
    });
  }
};

TEST_F(ConnectTest, AClientTalksToTheDaemonThroughTheTunnel) {
  bool accepted = false;
  // More than two frames can hold, since a Noise message ends at 65535 bytes, so the echo has to
  // be put together from several frames.
  Bytes message(150000);
  // The pattern goes 0, 7, 14 and so on, wraps from 252 to 3 and passes through all 256 byte
  // values before it repeats.
  for (std::size_t i = 0; i < message.size(); ++i) message[i] = static_cast<std::uint8_t>(i * 7);
  start_daemon(message.size(), &accepted);
  Bytes echoed(message.size());
  test::run_task(ctx, [&]() -> Task<void> {
    auto stream = co_await connect_tunnel(acceptor.local_endpoint(),
                                          {.server_public_key = server.public_key});
    EXPECT_TRUE(stream) << stream.error().report();
    if (!stream) co_return;
    auto [wec, n] = co_await asio::async_write(*stream, asio::buffer(message), use_tuple);
    EXPECT_FALSE(wec);
    // The daemon answers only when it has the whole message, so bytes still held back here would
    // leave both sides waiting.
    auto [fec] = co_await stream->async_flush(use_tuple);
    EXPECT_FALSE(fec);
    auto [rec, got] = co_await asio::async_read(*stream, asio::buffer(echoed), use_tuple);
    EXPECT_FALSE(rec);
    // After the full echo one more read must find the end, not stray data.
    Bytes more(1);
    auto [eof, none] = co_await stream->async_read_some(asio::buffer(more), use_tuple);
    EXPECT_EQ(eof, asio::error::eof);
  }());
  EXPECT_TRUE(accepted);
  EXPECT_EQ(echoed, message);
}

TEST_F(ConnectTest, AStaleClockIsARefusedOpening) {
  bool accepted = true;
  start_daemon(1, &accepted);
  Clock stale = []() -> Result<Nanos> {
    return system_clock_now().value() - 60 * Nanos{1'000'000'000};
  };
  auto stream = test::run_task(
      ctx, connect_tunnel(acceptor.local_endpoint(),
                          {.server_public_key = server.public_key, .clock = stale}));
  ASSERT_FALSE(stream);
  EXPECT_EQ(stream.error().message(), OPENING_REFUSED);
  EXPECT_EQ(stream.error().outer_code(), TunnelErrc::opening_refused);
  EXPECT_FALSE(accepted);
}

TEST_F(ConnectTest, NobodyListeningIsAFailedConnection) {
  auto endpoint = acceptor.local_endpoint();
  acceptor.close();
  auto stream = test::run_task(ctx,
                               connect_tunnel(endpoint, {.server_public_key = server.public_key}));
  ASSERT_FALSE(stream);
  EXPECT_EQ(stream.error().message(), CONNECT_FAILED);
  EXPECT_EQ(stream.error().outer_code(), TunnelErrc::connect_failed);
  EXPECT_EQ(stream.error().kind(), ErrorKind::ConnectionRefused);
}

TEST_F(ConnectTest, AServerKeyOfTheWrongLengthFailsBeforeConnecting) {
  Bytes short_key(31);
  auto stream = test::run_task(ctx, connect_tunnel(acceptor.local_endpoint(),
                                                   {.server_public_key = short_key}));
  ASSERT_FALSE(stream);
  EXPECT_EQ(stream.error().chain(),
            (std::vector<std::string>{std::string(HANDSHAKE_FAILED), "invalid public key length"}));
  EXPECT_EQ(stream.error().outer_code(), TunnelErrc::handshake_failed);
}

}  // namespace
}  // namespace tarn::tunnel
