// The initiator's side of the tunnel handshake: the inverse of the
// responder's steps in handshake.cpp, over the same transport.
#include "tarn/tunnel/handshake.hpp"
#include "tarn/tunnel/net.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace tarn::tunnel {

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Marks socket failures up to the daemon's first reply byte. A daemon that closes early can make
// our own sends fail as well as the wait for its answer, so both count as a refusal.
Error refused(Error cause) { return tunnel_error(TunnelErrc::opening_refused, std::move(cause)); }
Error failed(Error cause) { return tunnel_error(TunnelErrc::handshake_failed, std::move(cause)); }

// Waits for the first byte of the daemon's reply without taking it. The
// daemon answers a refused opening (and a first message made for another
// key) by closing the connection; that shows here as the end of the stream
// or a reset.
Task<Result<void>> await_reply(asio::ip::tcp::socket& stream) {
  std::uint8_t byte;
  // The peeked byte stays queued because read_msg needs it as the first byte of the reply's size
  // prefix; taking it here would shift the framing by one.
  auto [ec, n] = co_await stream.async_receive(asio::buffer(&byte, 1),
                                               asio::socket_base::message_peek, use_tuple);
  if (ec) co_return refused(io_error(ec));
  co_return ok();
}

}  // namespace

Result<noise::HandshakeState> build_initiator(
    const noise::NoiseParams& params, std::span<const std::uint8_t> server_public_key,
    std::optional<std::span<const std::uint8_t>> local_private_key) {
  // Keeps a generated pair alive until the builder has run, since local_private_key is a mere view
  // into it. A call without a private key makes a new pair, so two such calls present different
  // static keys.
  std::optional<noise::Keypair> fresh;
  if (!local_private_key) {
    TARN_TRY(noise::Keypair generated, noise::generate_keypair(params));
    fresh = std::move(generated);
    local_private_key = fresh->private_key;
  }
  return noise::Builder(params)
      .local_private_key(*local_private_key)
      .remote_public_key(server_public_key)
      .build_initiator();
}

Task<Result<noise::TransportState>> initiator_handshake(asio::ip::tcp::socket& stream,
                                                        noise::HandshakeState initiator,
                                                        Clock clock) {
  auto opening = make_opening(clock);
  if (!opening)
    co_return failed(std::move(opening).error().context("failed to build tunnel opening"));
  auto [ec, n] = co_await asio::async_write(stream, asio::buffer(*opening), use_tuple);
  if (ec) co_return refused(io_error(ec).context("failed to send tunnel opening"));

  // `-> e, es` (Step::FirstMessage): the daemon's static key, known in
  // advance (`<- s`), was mixed in when the initiator was built.
  std::vector<std::uint8_t> message(noise::MAX_MESSAGE_LEN);
  auto written = initiator.write_message({}, message);
  if (!written) {
    co_return failed(std::move(written).error().context("failed to write handshake message 0,2"));
  }
  auto sent = co_await write_msg(stream, std::span(message).first(*written));
  if (!sent) {
    co_return refused(std::move(sent).error().context("failed to send handshake message 0,2"));
  }

  // `<- e, ee` (Step::SecondMessage).
  TARN_CO_CHECK(co_await await_reply(stream));
  std::vector<std::uint8_t> received;
  auto reply = co_await read_msg(stream, received);
  if (!reply)
    co_return failed(std::move(reply).error().context("failed to read handshake message 2,1"));
  auto read = initiator.read_message(*reply, message);
  if (!read) {
    co_return failed(std::move(read).error().context("failed to parse handshake message 2,1"));
  }
  if (*read != 1 || message[0] != RESPONDER_PAYLOAD) {
    co_return failed(Error::msg("unexpected handshake payload")
                         .context("failed to parse handshake message 2,1"));
  }

  // `-> s, se` (Step::ThirdMessage): our static key, by which the daemon
  // knows the computer.
  written = initiator.write_message({}, message);
  if (!written) {
    co_return failed(std::move(written).error().context("failed to write handshake message 4,5"));
  }
  sent = co_await write_msg(stream, std::span(message).first(*written));
  if (!sent) {
    co_return failed(std::move(sent).error().context("failed to send handshake message 4,5"));
  }
  auto transport = std::move(initiator).into_transport_mode();
  if (!transport) {
    co_return failed(
        std::move(transport).error().context("failed to finalize encrypted connection"));
  }
  co_return std::move(transport).value();
}

}  // namespace tarn::tunnel
