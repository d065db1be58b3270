#include <fmt/format.h>

#include <optional>

#include "msgpack_reader.hpp"
#include "msgpack_writer.hpp"
#include "tarn/config/pairing.hpp"

namespace tarn::config {

namespace {

using detail::MsgpackReader;
using Kind = MsgpackReader::Kind;
namespace ip = boost::asio::ip;

constexpr std::string_view kRecord = "a QrConnection (an array or a map of ip, port and code)";
constexpr std::string_view kAddress = "an IP address (a map of one family to its bytes)";
constexpr std::string_view kFamily = "an address family: 0 or \"V4\", 1 or \"V6\"";
constexpr std::string_view kByte = "a byte (0 to 255)";
constexpr std::string_view kPort = "a port (0 to 65535)";
constexpr std::string_view kCode = "an array of 32 bytes";
// The order is the wire order: a name's index here is its position in the array form and the case
// number in `read_field`.
constexpr std::string_view kFieldNames[] = {"ip", "port", "code"};

Error invalid(std::string message) {
  return Error::msg(std::move(message), ErrorKind::InvalidData);
}

// Reads an array of exactly N integers, each from 0 to 255. A MessagePack binary value is refused
// even if it has N bytes.
template <std::size_t N>
Result<std::array<std::uint8_t, N>> read_byte_array(MsgpackReader& in, std::string_view expected) {
  TARN_TRY(std::uint32_t count, in.read_array(expected));
  if (count != N) return invalid(fmt::format("invalid length {}, expected {}", count, expected));
  std::array<std::uint8_t, N> bytes{};
  for (auto& b : bytes) {
    TARN_TRY(std::uint64_t value, in.read_unsigned(kByte, 0xff));
    b = static_cast<std::uint8_t>(value);
  }
  return bytes;
}

// 4 for "V4" or 0, 16 for "V6" or 1: the number of address bytes.
Result<std::size_t> read_family(MsgpackReader& in) {
  TARN_TRY(Kind kind, in.peek());
  if (kind == Kind::Integer) {
    // With a maximum of 1, a family number of 2 or more is refused by `read_unsigned` itself, so
    // any value other than 0 here means V6.
    TARN_TRY(std::uint64_t family, in.read_unsigned(kFamily, 1));
    return family == 0 ? 4 : 16;
  }
  if (kind != Kind::String && kind != Kind::Binary) return in.invalid_type(kFamily);
  TARN_TRY(std::string_view name, in.read_text(kFamily));
  if (name == "V4") return 4;
  if (name == "V6") return 16;
  return invalid(fmt::format("unknown address family \"{}\", expected {}", name, kFamily));
}

// An address is a map with a single entry, such as {0: [192, 168, 1, 20]}. The key is read first
// because it decides how many bytes the array must have; the bytes are in network order.
Result<ip::address> read_ip(MsgpackReader& in) {
  TARN_TRY(std::uint32_t entries, in.read_map(kAddress));
  if (entries != 1)
    return invalid(fmt::format("invalid length {}, expected {}", entries, kAddress));
  TARN_TRY(std::size_t size, read_family(in));
  if (size == 4) {
    TARN_TRY(auto bytes, read_byte_array<4>(in, "an array of 4 address bytes"));
    return ip::address(ip::address_v4(bytes));
  }
  TARN_TRY(auto bytes, read_byte_array<16>(in, "an array of 16 address bytes"));
  return ip::address(ip::address_v6(bytes));
}

// An empty optional means the field has not been read yet. The map form uses this to find both
// duplicate and missing fields.
struct Fields {
  std::optional<ip::address> ip;
  std::optional<std::uint16_t> port;
  std::optional<PairingCode> code;
};

// Reads the value for position `index`, which must be 0 to 2, since everything other than 0 and 1
// is read as the code. When it succeeds, the matching optional is set.
Status read_field(MsgpackReader& in, std::size_t index, Fields& out) {
  switch (index) {
    case 0: {
      TARN_TRY(out.ip, read_ip(in));
      return {};
    }
    case 1: {
      TARN_TRY(std::uint64_t port, in.read_unsigned(kPort, 0xffff));
      out.port = static_cast<std::uint16_t>(port);
      return {};
    }
    default: {
      TARN_TRY(out.code, read_byte_array<32>(in, kCode));
      return {};
    }
  }
}

// The field a map key names, or nothing for a key to skip. The key has
// been read when this returns.
Result<std::optional<std::size_t>> read_key(MsgpackReader& in) {
  TARN_TRY(Kind kind, in.peek());
  if (kind == Kind::String || kind == Kind::Binary) {
    TARN_TRY(std::string_view name, in.read_text("a field name"));
    for (std::size_t i = 0; i < 3; ++i) {
      if (name == kFieldNames[i]) return std::optional<std::size_t>(i);
    }
    return std::optional<std::size_t>();
  }
  if (kind == Kind::Integer) {
    // A refused integer, such as 5 or -1, leaves the cursor on the key, so the error can be
    // dropped and the key passed over by `skip` below.
    auto index = in.read_unsigned("a field position", 2);
    if (index) return std::optional<std::size_t>(static_cast<std::size_t>(*index));
  }
  // Any other key (a negative or larger integer included) names no field.
  TARN_CHECK(in.skip());
  return std::optional<std::size_t>();
}

Result<QrConnection> read_map_form(MsgpackReader& in) {
  TARN_TRY(std::uint32_t entries, in.read_map(kRecord));
  Fields fields;
  for (std::uint32_t i = 0; i < entries; ++i) {
    TARN_TRY(std::optional<std::size_t> index, read_key(in));
    if (!index) {
      TARN_CHECK(in.skip());
      continue;
    }
    bool seen = (*index == 0 && fields.ip) || (*index == 1 && fields.port) ||
                (*index == 2 && fields.code);
    if (seen) return invalid(fmt::format("duplicate field `{}`", kFieldNames[*index]));
    TARN_CHECK(read_field(in, *index, fields));
  }
  if (!fields.ip) return invalid("missing field `ip`");
  if (!fields.port) return invalid("missing field `port`");
  if (!fields.code) return invalid("missing field `code`");
  return QrConnection{*fields.ip, *fields.port, *fields.code};
}

Result<QrConnection> read_array_form(MsgpackReader& in) {
  TARN_TRY(std::uint32_t count, in.read_array(kRecord));
  // Elements after the third are tolerated and left unread.
  if (count < 3) return invalid(fmt::format("invalid length {}, expected {}", count, kRecord));
  Fields fields;
  for (std::size_t i = 0; i < 3; ++i) TARN_CHECK(read_field(in, i, fields));
  // Each optional is set by now, because a failed `read_field` has already returned its error.
  return QrConnection{*fields.ip, *fields.port, *fields.code};
}

}  // namespace

Result<QrConnection> decode_qr_connection(std::span<const std::uint8_t> msgpack) {
  // msgpuck's checker vets the whole value first; the reader still checks
  // every length itself, since the checker's element count can overflow on
  // headers that claim billions of elements.
  TARN_CHECK(detail::check_msgpack(msgpack));
  MsgpackReader in(msgpack);
  TARN_TRY(Kind kind, in.peek());
  if (kind == Kind::Array) return read_array_form(in);
  if (kind == Kind::Map) return read_map_form(in);
  return in.invalid_type(kRecord);
}

Result<QrConnection> from_base64(std::string_view text) {
  auto bytes = Base64::decode(text);
  // The two stages add different context, so an error tells whether the text or the MessagePack
  // inside it was bad.
  if (!bytes) return std::move(bytes).error().context("failed to decode base64");
  return decode_qr_connection(*bytes).context("failed to decode msgpack data");
}

Bytes encode_qr_connection(const QrConnection& connection) {
  Bytes out;
  detail::MsgpackWriter w(out);
  // Container headers hold only a count, so exactly three values must follow this one, and one key
  // with its value must follow the map header.
  w.array(3);
  w.map(1);
  if (connection.ip.is_v4()) {
    w.unsigned_int(0);
    auto bytes = connection.ip.to_v4().to_bytes();
    w.array(static_cast<std::uint32_t>(bytes.size()));
    for (auto b : bytes) w.unsigned_int(b);
  } else {
    w.unsigned_int(1);
    auto bytes = connection.ip.to_v6().to_bytes();
    w.array(static_cast<std::uint32_t>(bytes.size()));
    for (auto b : bytes) w.unsigned_int(b);
  }
  w.unsigned_int(connection.port);
  w.array(static_cast<std::uint32_t>(connection.code.size()));
  for (auto b : connection.code) w.unsigned_int(b);
  return out;
}

std::string to_base64(const QrConnection& connection) {
  return Base64::encode(encode_qr_connection(connection));
}

}  // namespace tarn::config
