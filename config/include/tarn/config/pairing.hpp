// Pairing records: the pairing code's `QrConnection`, the `QrData`
// datagram and the `ConnectionConfig` text.
//
// Pairing code: kPairingCodePrefix, then the unpadded URL-safe `Base64` text
// of one MessagePack-encoded `QrConnection`. The pairing client makes it;
// the daemon decodes it and answers with one `QrData` datagram. Both
// directions are here, since the computer side speaks the other half.
//
// All MessagePack integers are big-endian, as MessagePack defines.
#pragma once

#include <array>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "tarn/base/result.hpp"
#include "tarn/config/base64.hpp"
#include "tarn/config/port.hpp"

namespace tarn::config {

inline constexpr std::string_view kPairingCodePrefix = "TA42~";

using PairingCode = std::array<std::uint8_t, 32>;

// Where the pairing client waits for the daemon's datagram, and the code it
// expects back at the head of it.
struct QrConnection {
  boost::asio::ip::address ip;
  std::uint16_t port = 0;
  PairingCode code{};

  bool operator==(const QrConnection&) const = default;
};

// Decodes one `QrConnection` from the start of `msgpack`; bytes after that
// value are ignored. The whole value must be well-formed MessagePack.
// Accepted forms:
// - an array whose first three elements are ip, port and code (later
//   elements are not read), or a map keyed by the field names (strings or
//   binary values "ip", "port", "code") or positions (integers 0, 1, 2), in
//   any order; unknown keys are skipped with their values; a field given
//   twice or missing is an error;
// - ip: a map of one entry, family (0 or "V4", 1 or "V6", names as strings
//   or binary) to an array of the 4 or 16 address bytes, each an integer
//   from 0 to 255; an address as text is refused;
// - port: an integer from 0 to 65535 in any integer encoding;
// - code: an array of exactly 32 integers from 0 to 255; binary data is
//   refused.
// Errors (InvalidData) name what was wrong: a missing or repeated field, a
// wrong length, a wrong type, a value out of range.
Result<QrConnection> decode_qr_connection(std::span<const std::uint8_t> msgpack);

// Decodes the text of a pairing code after its prefix: strict `Base64`
// (padding optional, "+", "/", white space refused, canonical last
// character), then `decode_qr_connection`. Errors: "failed to decode
// base64" or "failed to decode msgpack data", each over the decoder's own
// error.
Result<QrConnection> from_base64(std::string_view text);

// The reverse direction, for the pairing client. The compact form: 0x93;
// 0x81, the family (0x00 or 0x01), the address bytes as an array (0x94 or
// 0xdc 0x00 0x10); the port; 0xdc 0x00 0x20 and the code. Integers take
// their smallest encoding (a byte below 0x80 is one byte, others 0xcc and
// the byte).
Bytes encode_qr_connection(const QrConnection& connection);
// `Base64` text of `encode_qr_connection`, without the prefix.
std::string to_base64(const QrConnection& connection);

// The datagram the daemon sends to the pairing client: the 32 code bytes,
// then a MessagePack array of host name (string), port and public key
// (an array of byte integers, not binary data).
struct QrData {
  PairingCode code{};
  std::string hostname;
  std::uint16_t port = kTunnelPort;
  Bytes pubkey;

  bool operator==(const QrData&) const = default;
};

// The whole datagram, every element in its smallest encoding. Fails only
// for a host name that is not UTF-8 or a host name or key longer than
// MessagePack can count.
Result<Bytes> encode_qr_data(const QrData& data);

// The reverse direction, for the pairing client: the code, then one
// MessagePack array of at least three elements (host name as a UTF-8
// string, port, key bytes as integers). Bytes after it are ignored.
Result<QrData> decode_qr_data(std::span<const std::uint8_t> datagram);

// The connection configuration that the user carries to the computer.
struct ConnectionConfig {
  std::string ip;  // dotted decimal, or an IPv6 address in compressed form
  std::uint16_t port = kTunnelPort;
  std::string hostname;
  std::string pubkey;  // the public key as `Base64` text

  // Exactly four lines "key = value\n" in the order ip, port, hostname,
  // pubkey. Text values are TOML literal strings ('...'); one that a
  // one-line literal cannot hold is written between triple single quotes
  // where TOML allows that, else as a basic string with escapes. Fails only
  // for a text value that is not UTF-8.
  Result<std::string> to_toml() const;

  // Reads a TOML document with these four keys (other keys are ignored).
  // Errors name the TOML reader's complaint with its position, a missing
  // key, a wrong type or a port out of range.
  static Result<ConnectionConfig> from_toml(std::string_view text);

  bool operator==(const ConnectionConfig&) const = default;
};

// The public address towards which `get_local_ip` routes. Nothing is ever
// sent to it; any address reached through the default route would do.
inline constexpr boost::asio::ip::address_v4::bytes_type kRouteProbeAddress{{1, 1, 1, 1}};

// The IPv4 address of the interface through which the system would reach a
// fixed public address: a UDP socket bound to 0.0.0.0:0 is connected to
// that address, port 80 (which sends nothing), and its local address read.
// Errors, over the system error: "failed to bind udp socket", "failed to
// connect socket", "failed to get local address". Synchronous; no wait on
// the network.
Result<boost::asio::ip::address> get_local_ip();
// The same, routed towards `destination` instead of the fixed address.
Result<boost::asio::ip::address> get_local_ip(const boost::asio::ip::address_v4& destination);

// The system host name, up to its first NUL. Errors: "failed to get
// hostname" (over the system error), "failed to convert hostname to
// string" when it is not UTF-8.
Result<std::string> get_hostname();

}  // namespace tarn::config
