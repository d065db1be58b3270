/*
 * Packs a pairing message into a datagram and unpacks it again. The code goes first as raw bytes,
 * followed by a MessagePack array of host name, port and public key. Both directions insist on a
 * UTF-8 host name, and the decoder hands out the data only once every field has been read.
 */
#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <limits>

#include "msgpack_reader.hpp"
#include "msgpack_writer.hpp"
#include "tarn/base/text.hpp"
#include "tarn/config/pairing.hpp"

namespace tarn::config {

namespace {

constexpr std::string_view kMessage = "an array of host name, port and public key";

Error invalid(std::string message) {
  return Error::msg(std::move(message), ErrorKind::InvalidData);
}

}  // namespace

Result<Bytes> encode_qr_data(const QrData& data) {
  // MessagePack lengths have 32 bits, and the writer takes counts of that width, so larger sizes
  // must be turned away before the casts below.
  constexpr std::size_t kMaxCount = std::numeric_limits<std::uint32_t>::max();
  if (!is_valid_utf8(data.hostname)) return invalid("host name is not valid UTF-8");
  if (data.hostname.size() > kMaxCount) return invalid("host name too long for MessagePack");
  if (data.pubkey.size() > kMaxCount) return invalid("public key too long for MessagePack");

  // The writer appends to `out`, so the code placed here stays in front of the MessagePack data.
  Bytes out(data.code.begin(), data.code.end());
  detail::MsgpackWriter w(out);
  w.array(3);
  w.string(data.hostname);
  w.unsigned_int(data.port);
  // The key travels as an array of byte integers, not as binary data.
  w.array(static_cast<std::uint32_t>(data.pubkey.size()));
  for (auto b : data.pubkey) w.unsigned_int(b);
  return out;
}

Result<QrData> decode_qr_data(std::span<const std::uint8_t> datagram) {
  QrData data;
  if (datagram.size() < data.code.size()) {
    return invalid(
        fmt::format("datagram of {} bytes, expected at least 32 code bytes", datagram.size()));
  }
  std::copy_n(datagram.begin(), data.code.size(), data.code.begin());
  // The size test above guarantees that this offset is in range. A datagram with nothing but the
  // code leaves an empty span, which `check_msgpack` refuses.
  auto msgpack = datagram.subspan(data.code.size());
  TARN_CHECK(detail::check_msgpack(msgpack));

  detail::MsgpackReader in(msgpack);
  TARN_TRY(std::uint32_t count, in.read_array(kMessage));
  // Further elements after the public key are accepted and ignored.
  if (count < 3) return invalid(fmt::format("invalid length {}, expected {}", count, kMessage));
  // `read_text` would also take binary data, so the kind is tested here first to let only a string
  // through.
  TARN_TRY(auto kind, in.peek());
  if (kind != detail::MsgpackReader::Kind::String) return in.invalid_type("a host name string");
  TARN_TRY(std::string_view hostname, in.read_text("a host name string"));
  if (!is_valid_utf8(hostname)) return invalid("host name is not valid UTF-8");
  data.hostname = hostname;
  TARN_TRY(std::uint64_t port, in.read_unsigned("a port (0 to 65535)", 0xffff));
  data.port = static_cast<std::uint16_t>(port);
  TARN_TRY(std::uint32_t key_size, in.read_array("a public key as an array of bytes"));
  // `read_array` has already refused a count greater than the bytes left, so a short datagram
  // claiming billions of elements cannot cause a huge reservation.
  data.pubkey.reserve(key_size);
  for (std::uint32_t i = 0; i < key_size; ++i) {
    TARN_TRY(std::uint64_t b, in.read_unsigned("a byte (0 to 255)", 0xff));
    data.pubkey.push_back(static_cast<std::uint8_t>(b));
  }
  return data;
}

}  // namespace tarn::config
