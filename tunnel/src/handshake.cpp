#include "tarn/tunnel/handshake.hpp"

#include "tarn/base/log.hpp"
#include "tarn/tunnel/net.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>

namespace tarn::tunnel {

namespace {

// Room for the responder's own message (its ephemeral key, the one-byte
// payload and a tag), which is also enough for the payload of either
// message an initiator without a payload of its own sends.
constexpr std::size_t RESPONDER_MESSAGE_ROOM = 64;

// Failures arrive as an error code in the returned tuple rather than as an exception, so they can
// be turned into a Result.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Completes when the whole span is filled; a stream that ends earlier is reported as an error, so
// callers never see a partly filled block.
Task<Result<void>> read_exact(asio::ip::tcp::socket& stream, std::span<std::uint8_t> into) {
  auto [ec, n] = co_await asio::async_read(stream, asio::buffer(into.data(), into.size()),
                                           use_tuple);
  if (ec) co_return io_error(ec);
  co_return ok();
}

}  // namespace

Task<Result<Opening>> read_magic(asio::ip::tcp::socket& stream, std::vector<std::uint8_t>& buffer,
                                 Clock clock) {
  noise::Secret<TUNNEL_MAGIC_LEN> magic = tunnel_magic();
  std::array<std::uint8_t, OPENING_HEAD_LEN> head;
  auto blocks = std::span(head);
  TARN_CO_CHECK(co_await read_exact(stream, blocks.first(OPENING_KEY_LEN)));
  TARN_CO_CHECK(co_await read_exact(stream, blocks.subspan(OPENING_KEY_LEN, OPENING_TIME_LEN)));
  TARN_CO_CHECK(co_await read_exact(stream, blocks.subspan(OPENING_KEY_LEN + OPENING_TIME_LEN)));
  OpeningHead decoded = decode_opening_head(head);

  // The clock is read after the head has arrived, so time spent waiting for the head counts
  // against its freshness. An opening that is not fresh returns with the masked magic still unread
  // on the socket.
  TARN_CO_TRY(Nanos now, clock());
  if (!is_fresh(decoded.time, now)) co_return Opening::NotAccepted;

  // The fixed-size span below needs this many bytes behind it. A buffer that is already larger
  // keeps its size.
  if (buffer.size() < TUNNEL_MAGIC_LEN) buffer.resize(TUNNEL_MAGIC_LEN);
  auto masked = std::span<std::uint8_t, TUNNEL_MAGIC_LEN>(buffer.data(), TUNNEL_MAGIC_LEN);
  TARN_CO_CHECK(co_await read_exact(stream, masked));
  bool equal = unmask_and_check_magic(decoded, masked, magic.span());
  co_return equal ? Opening::Accepted : Opening::NotAccepted;
}

Result<noise::HandshakeState> build_responder(const noise::NoiseParams& params,
                                              std::span<const std::uint8_t> private_key) {
  return noise::Builder(params).local_private_key(private_key).build_responder();
}

Result<noise::HandshakeState> build_responder(const noise::NoiseParams& params,
                                              std::span<const std::uint8_t> private_key,
                                              std::span<const std::uint8_t> public_key) {
  return noise::Builder(params).local_keypair(private_key, public_key).build_responder();
}

Result<noise::HandshakeState> build_responder(const noise::NoiseParams& params,
                                              const noise::StaticKey& key) {
  return noise::Builder(params).local_static_key(key).build_responder();
}

Task<Result<std::optional<noise::TransportState>>> responder_handshake(
    asio::ip::tcp::socket& stream, std::string peer, noise::HandshakeState responder, Clock clock) {
  std::optional<noise::HandshakeState> given(std::move(responder));
  co_return co_await responder_handshake(
      stream, std::move(peer),
      [&given]() -> Result<noise::HandshakeState> { return std::move(*given); }, HandshakeLimits{},
      clock);
}

Task<Result<std::optional<noise::TransportState>>> responder_handshake(
    asio::ip::tcp::socket& stream, std::string peer, ResponderBuilder build, HandshakeLimits limits,
    Clock clock, std::function<void()> proved) {
  constexpr auto target = HANDSHAKE_LOG_TARGET;
  std::vector<std::uint8_t> message_buffer;
  auto opening = co_await read_magic(stream, message_buffer, clock);
  if (!opening) co_return std::move(opening).error().context("failed to initialize handshake");
  if (*opening == Opening::NotAccepted) co_return std::nullopt;
  TARN_TRACE(target, "{} -> magic is ok", peer);

  // The responder's static key is the pre-message (`<- s`): the initiator
  // knows it, so the builder mixes it in (Step::Initialized).
  auto first = co_await read_msg(stream, message_buffer, limits.max_message);
  if (!first) co_return std::move(first).error().context("failed to read handshake message 0,2");
  // Made only now, right before the first cryptography: a refused opening
  // or a message that never comes costs no more than its bytes.
  auto built = build();
  if (!built) co_return std::move(built).error().context("failed to build encryption");
  noise::HandshakeState responder = std::move(built).value();
  // Payloads and our own message go here; it grows with the messages read,
  // so it is never larger than what the peer sent or a few dozen bytes.
  std::vector<std::uint8_t> payload(RESPONDER_MESSAGE_ROOM);
  if (payload.size() < first->size()) payload.resize(first->size());
  // `-> e, es` (Step::FirstMessage): the initiator's ephemeral key, and
  // proof that it knows our static key.
  auto read = responder.read_message(*first, payload);
  if (!read) co_return std::move(read).error().context("failed to parse handshake message 0,2");
  TARN_TRACE(target, "{} -> got 0,2", peer);
  if (proved) proved();

  // `<- e, ee` (Step::SecondMessage): our ephemeral key.
  static constexpr std::uint8_t reply_payload[] = {RESPONDER_PAYLOAD};
  auto written = responder.write_message(reply_payload, payload);
  if (!written) {
    co_return std::move(written).error().context("failed to write handshake message 2,1");
  }
  auto sent = co_await write_msg(stream, std::span(payload).first(*written));
  if (!sent) co_return std::move(sent).error().context("failed to send handshake message 2,1");
  TARN_TRACE(target, "sent 2,1 -> {}", peer);

  auto third = co_await read_msg(stream, message_buffer, limits.max_message);
  // "4,s" and not "4,5": the text that computers and logs already know is
  // kept as it is, though the parse step below names the message "4,5".
  if (!third) co_return std::move(third).error().context("failed to read handshake message 4,s");
  // `-> s, se` (Step::ThirdMessage): the initiator's static key, which
  // the tunnel hands on to say who connected.
  if (payload.size() < third->size()) payload.resize(third->size());
  read = responder.read_message(*third, payload);
  if (!read) co_return std::move(read).error().context("failed to parse handshake message 4,5");
  TARN_TRACE(target, "{} -> got 4,5", peer);
  TARN_INFO(target, "connection established by {}", peer);

  auto transport = std::move(responder).into_transport_mode();
  if (!transport) {
    co_return std::move(transport).error().context("failed to finalize encrypted connection");
  }
  co_return std::optional<noise::TransportState>(std::move(transport).value());
}

std::string peer_text(const asio::ip::tcp::endpoint& endpoint) {
  // The brackets keep the port apart from the colons inside an IPv6 address.
  if (endpoint.address().is_v6()) {
    return fmt::format("[{}]:{}", endpoint.address().to_string(), endpoint.port());
  }
  return fmt::format("{}:{}", endpoint.address().to_string(), endpoint.port());
}

}  // namespace tarn::tunnel
