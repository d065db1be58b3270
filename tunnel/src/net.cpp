#include "tarn/tunnel/net.hpp"

#include "tarn/tunnel/leb128.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>

namespace tarn::tunnel {

namespace {
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
}

// The high bit of an unscrambled byte says that another follows. Size 300 is AC 02 before
// scrambling: the first byte gives NeedMore, the second completes the value.
SizePrefixDecoder::Step SizePrefixDecoder::feed(std::uint8_t wire_byte) {
  if (count_ == MAX_PREFIX_BYTES) return Step::Invalid;
  std::uint8_t d = unscramble(wire_byte);
  bytes_[count_++] = d;
  // A continuation bit in the last permitted byte can't be honoured, so it is Invalid at once
  // instead of asking for a byte that has no room.
  if (d & 0x80) return count_ == MAX_PREFIX_BYTES ? Step::Invalid : Step::NeedMore;
  Leb128 v = leb128_decode(std::span(bytes_).first(count_));
  // The upper limit is checked before the value is narrowed to size_t. Zero is refused, so a
  // decoded size is at least 1.
  if (v.status != Leb128::Status::Done || v.value == 0 || v.value > MAX_RECEIVED_SIZE) {
    return Step::Invalid;
  }
  value_ = static_cast<std::size_t>(v.value);
  return Step::Done;
}

std::optional<std::size_t> encode_size_prefix(std::size_t size,
                                              std::span<std::uint8_t, MAX_PREFIX_BYTES> out) {
  if (size > MAX_SENT_SIZE) return std::nullopt;
  std::size_t n = leb128_encode(size, out.data());
  // Scrambled byte by byte after encoding, because feed unscrambles each byte before it looks at
  // the continuation bit.
  for (std::size_t i = 0; i < n; ++i) out[i] = scramble(out[i]);
  return n;
}

Task<Result<std::size_t>> recv_size(asio::ip::tcp::socket& stream) {
  SizePrefixDecoder decoder;
  // One byte per read: a longer read could swallow the start of the message, which read_msg
  // expects to find on the socket.
  while (true) {
    std::uint8_t byte = 0;
    auto [ec, n] = co_await asio::async_read(stream, asio::buffer(&byte, 1), use_tuple);
    if (ec) co_return io_error(ec);
    if (n != 1) co_return Error::of_kind(ErrorKind::UnexpectedEof);
    switch (decoder.feed(byte)) {
      case SizePrefixDecoder::Step::NeedMore: break;
      case SizePrefixDecoder::Step::Done: co_return decoder.value();
      case SizePrefixDecoder::Step::Invalid: co_return Error::of_kind(ErrorKind::InvalidData);
    }
  }
}

Task<Result<void>> send_size(asio::ip::tcp::socket& stream, std::size_t size) {
  std::array<std::uint8_t, MAX_PREFIX_BYTES> prefix;
  auto n = encode_size_prefix(size, prefix);
  if (!n) co_return Error::msg("message too long", ErrorKind::InvalidInput);
  auto [ec, written] = co_await asio::async_write(stream, asio::buffer(prefix.data(), *n),
                                                  use_tuple);
  if (ec) co_return io_error(ec);
  co_return ok();
}

Task<Result<std::span<const std::uint8_t>>> read_msg(asio::ip::tcp::socket& stream,
                                                     std::vector<std::uint8_t>& buffer,
                                                     std::size_t max_size) {
  TARN_CO_TRY(std::size_t size, co_await recv_size(stream));
  if (size > max_size) co_return Error::msg("message too long", ErrorKind::InvalidData);
  std::size_t got = 0;
  while (got < size) {
    // Room is made for the bytes that are there, once they are there.
    auto [wait_ec] = co_await stream.async_wait(asio::socket_base::wait_read, use_tuple);
    if (wait_ec) co_return io_error(wait_ec);
    boost::system::error_code ec;
    std::size_t ready = stream.available(ec);
    if (ec) co_return io_error(ec);
    // Nothing ready after a wake-up: the end of the stream or an error,
    // which a one-byte read reports.
    std::size_t want = std::min(size - got, std::max<std::size_t>(ready, 1));
    if (buffer.size() < got + want) buffer.resize(got + want);
    auto [read_ec, n] = co_await stream.async_read_some(asio::buffer(buffer.data() + got, want),
                                                        use_tuple);
    if (read_ec) co_return io_error(read_ec);
    got += n;
  }
  co_return std::span<const std::uint8_t>(buffer.data(), size);
}

Task<Result<void>> write_msg(asio::ip::tcp::socket& stream, std::span<const std::uint8_t> message) {
  // If the body fails after the prefix went out, the peer is left in the middle of a frame and the
  // stream can't carry another message.
  auto sent = co_await send_size(stream, message.size());
  if (!sent) co_return std::move(sent).error().context("failed to send size");
  auto [ec, n] = co_await asio::async_write(stream, asio::buffer(message.data(), message.size()),
                                            use_tuple);
  if (ec) co_return io_error(ec);
  co_return ok();
}

}  // namespace tarn::tunnel
