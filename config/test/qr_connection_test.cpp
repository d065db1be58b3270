/*
 * Tests the MessagePack record of address, port and 32-byte code, and the base64 text that carries
 * it as a pairing code. Small helpers build the wire bytes by hand, and kIp, kPort and kCode
 * combine into the one record that most cases vary. The encoder is checked against exact bytes,
 * and the decoder against a table that goes through both the raw and the text entry point. The
 * remaining tests cut valid records short, send addresses and ports through the text and back, and
 * fix which base64 spellings are accepted.
 */
#include <gtest/gtest.h>

#include <initializer_list>
#include <optional>
#include <variant>

#include "tarn/config/pairing.hpp"

namespace tarn::config {
namespace {

namespace ip = boost::asio::ip;

// MessagePack pieces, written out byte by byte so that the tests do not
// lean on the encoder under test.
Bytes cat(std::initializer_list<Bytes> parts) {
  // Joins the parts in order with no separators or headers, so a caller must supply each array or
  // map header itself, and its count must match what follows.
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// Picks the shortest form for a byte: 0x7f stays one byte, while 0x80 would read as a map header
// if written bare and so gets the 0xcc prefix.
Bytes u(std::uint8_t b) { return b < 0x80 ? Bytes{b} : Bytes{0xcc, b}; }
// The length shares the header byte with the 0xa0 tag and has five bits, so the text may have at
// most 31 bytes. With 32 the OR would give 0xa0 again, the header of an empty string.
Bytes str(std::string_view s) {
  Bytes out{static_cast<std::uint8_t>(0xa0 | s.size())};
  out.insert(out.end(), s.begin(), s.end());
  return out;
}
// Uses the binary type with a one-byte length, so up to 255 bytes. The decoder takes names in this
// type too, which the cases use for keys and address families.
Bytes bin(std::string_view s) {
  Bytes out{0xc4, static_cast<std::uint8_t>(s.size())};
  out.insert(out.end(), s.begin(), s.end());
  return out;
}
// Byte values as integers, without an array header.
Bytes elements(const Bytes& bytes) {
  // Kept apart from byte_array so that a case can put an odd element of its own, such as 256 or
  // nil, before the normal ones.
  Bytes out;
  for (auto b : bytes) out = cat({out, u(b)});
  return out;
}
Bytes byte_array(const Bytes& bytes) {
  // Up to 15 elements fit in the header byte; from 16 on the count takes two bytes, high byte
  // first. The high byte is fixed at zero, so this helper serves arrays of up to 255 elements.
  // Four address bytes get 0x94, and sixteen get 0xdc 0x00 0x10.
  Bytes header = bytes.size() < 16 ? Bytes{static_cast<std::uint8_t>(0x90 | bytes.size())}
                                   : Bytes{0xdc, 0x00, static_cast<std::uint8_t>(bytes.size())};
  return cat({header, elements(bytes)});
}
Bytes code_bytes(std::size_t n) {
  Bytes out(n);
  // Steps of 8 cover both element widths: 0 to 120 take one byte each and 128 to 248 take two. For
  // the 33-byte case the last value, 256, wraps to 0.
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i * 8);
  return out;
}

// The record most cases spell: 10.0.0.200, port 50000, code 0, 8, ..., 248.
const Bytes kIp = cat({{0x81, 0x00}, byte_array({10, 0, 0, 200})});
// The prefix 0xcd announces a 16-bit unsigned integer in big-endian order: 0xc3 * 256 + 0x50 =
// 49920 + 80 = 50000.
const Bytes kPort = {0xcd, 0xc3, 0x50};
// Takes 51 bytes: a 3-byte header, 16 one-byte elements and 16 two-byte ones. With 8 bytes of kIp,
// 3 of kPort and the outer header, the array form has 63 bytes.
const Bytes kCode = byte_array(code_bytes(32));

// Builds the decoded counterpart of kIp, kPort and kCode; the loop must follow the same formula as
// code_bytes, or every accepted case would fail.
QrConnection expected_record() {
  QrConnection c{ip::make_address("10.0.0.200"), 50000, {}};
  for (std::size_t i = 0; i < 32; ++i) c.code[i] = static_cast<std::uint8_t>(i * 8);
  return c;
}

TEST(QrConnection, EncodesTheCompactForm) {
  // Reads as an array of three, then a map of one whose key 0 stands for the V4 family, the four
  // address bytes with 200 as 0xcc 0xc8, and the port. The code's header follows and its elements
  // are added below.
  Bytes expected = cat({{0x93, 0x81, 0x00, 0x94, 0x0a, 0x00, 0x00, 0xcc, 0xc8, 0xcd, 0xc3, 0x50},
                        {0xdc, 0x00, 0x20}});
  for (auto b : code_bytes(32)) expected = cat({expected, u(b)});
  EXPECT_EQ(encode_qr_connection(expected_record()), expected);

  QrConnection small{ip::make_address("127.0.0.1"), 80, {}};
  Bytes small_bytes = encode_qr_connection(small);
  // Nine bytes reach just past the port: four of headers and family, four of address and one for
  // port 80, which is below 128 and needs no prefix.
  EXPECT_EQ(Bytes(small_bytes.begin(), small_bytes.begin() + 9),
            (Bytes{0x93, 0x81, 0x00, 0x94, 0x7f, 0x00, 0x00, 0x01, 0x50}));

  QrConnection v6{ip::make_address("fe80::1"), 256, {}};
  Bytes v6_bytes = encode_qr_connection(v6);
  EXPECT_EQ(Bytes(v6_bytes.begin(), v6_bytes.begin() + 8),
            (Bytes{0x93, 0x81, 0x01, 0xdc, 0x00, 0x10, 0xcc, 0xfe}));
  // The sixteen address elements start at offset 6. The values 0xfe and 0x80 take two bytes each
  // and the other fourteen take one, 18 in all, so the last one, 0x01, is at offset 23. Port 256
  // and the header of the code come right after it.
  EXPECT_EQ(Bytes(v6_bytes.begin() + 23, v6_bytes.begin() + 30),
            (Bytes{0x01, 0xcd, 0x01, 0x00, 0xdc, 0x00, 0x20}));
}

// The alternative held by `expected` selects the outcome: a QrConnection for an accepted record, a
// text for a refused one.
struct DecodeCase {
  const char* name;
  Bytes bytes;
  // The record, or a part of the cause under "failed to decode msgpack data".
  std::variant<QrConnection, std::string> expected;
};

// Changes one field of the usual record, so that a case proves the other fields were left alone as
// well.
QrConnection with_ip(std::string_view address) {
  QrConnection c = expected_record();
  c.ip = ip::make_address(address);
  return c;
}
QrConnection with_port(std::uint16_t port) {
  QrConnection c = expected_record();
  c.port = port;
  return c;
}

TEST(QrConnection, DecodeCases) {
  // The bytes of fe80::1. Wrapped in a map with key 1 they form the V6 counterpart of kIp.
  const Bytes v6_bytes = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  const Bytes v6 = cat({{0x81, 0x01}, byte_array(v6_bytes)});
  const QrConnection record = expected_record();
  // Fields may come by position in an array, or in a map keyed by text, binary or index in any
  // order. A name and its index mean the same field, so `port` together with key 1 is a duplicate.
  // Integers count by value and not by width: 0xd1 0x71 0x3c is 0x713c = 28988, the same port as
  // in the 64-bit form. Elements past the third are not used but must still be complete, whereas
  // bytes after the whole value are ignored.
  const DecodeCase cases[] = {
      {"array form", cat({{0x93}, kIp, kPort, kCode}), record},
      {"array form, fourth element not read", cat({{0x94}, kIp, kPort, kCode, {0xc0}}), record},
      {"bytes after the value", cat({{0x93}, kIp, kPort, kCode, {0xc1, 0xdd, 0xff}}), record},
      {"map, names in order", cat({{0x83}, str("ip"), kIp, str("port"), kPort, str("code"), kCode}),
       record},
      {"map, names reversed", cat({{0x83}, str("code"), kCode, str("port"), kPort, str("ip"), kIp}),
       record},
      {"map, binary names", cat({{0x83}, bin("port"), kPort, bin("code"), kCode, bin("ip"), kIp}),
       record},
      {"map, positions", cat({{0x83}, {0x02}, kCode, {0x00}, kIp, {0x01}, kPort}), record},
      {"map, signed position", cat({{0x83}, {0xd0, 0x01}, kPort, {0x00}, kIp, {0x02}, kCode}),
       record},
      {"map, unknown keys skipped",
       cat({{0x87},
            str("extra"),
            {0x81, 0x01, 0x92, 0xa1, 'x', 0xc0},
            str("ip"),
            kIp,
            {0x07},
            str("port"),
            {0xc0},
            {0xc3},
            str("port"),
            kPort,
            {0xff},
            kCode,
            str("code"),
            kCode,
            {0x91, 0x00},
            {0x00}}),
       record},
      {"family named V4", cat({{0x93, 0x81}, str("V4"), byte_array({10, 0, 0, 200}), kPort, kCode}),
       record},
      {"family named V4 in binary",
       cat({{0x93, 0x81}, bin("V4"), byte_array({10, 0, 0, 200}), kPort, kCode}), record},
      {"address bytes in wide encodings",
       cat({{0x93, 0x81, 0xd0, 0x00, 0x94, 0xcd, 0x00, 0x0a, 0xd0, 0x00, 0xce, 0, 0, 0, 0, 0xcc,
             0xc8},
            kPort,
            kCode}),
       record},
      {"version 6", cat({{0x93}, v6, kPort, kCode}), with_ip("fe80::1")},
      {"family named V6", cat({{0x93, 0x81}, str("V6"), byte_array(v6_bytes), kPort, kCode}),
       with_ip("fe80::1")},
      {"port as fixint", cat({{0x93}, kIp, {0x07}, kCode}), with_port(7)},
      {"port as uint8", cat({{0x93}, kIp, {0xcc, 0xff}, kCode}), with_port(255)},
      {"port as uint32", cat({{0x93}, kIp, {0xce, 0, 0, 0xff, 0xff}, kCode}), with_port(65535)},
      {"port as uint64", cat({{0x93}, kIp, {0xcf, 0, 0, 0, 0, 0, 0, 0x71, 0x3c}, kCode}),
       with_port(28988)},
      {"port as int16", cat({{0x93}, kIp, {0xd1, 0x71, 0x3c}, kCode}), with_port(28988)},
      {"port zero", cat({{0x93}, kIp, {0x00}, kCode}), with_port(0)},

      {"array of ip and port", cat({{0x92}, kIp, kPort}),
       "invalid length 2, expected a QrConnection"},
      {"empty array", {0x90}, "invalid length 0"},
      {"code of 31", cat({{0x93}, kIp, kPort, byte_array(code_bytes(31))}),
       "invalid length 31, expected an array of 32 bytes"},
      {"code of 33", cat({{0x93}, kIp, kPort, byte_array(code_bytes(33))}), "invalid length 33"},
      {"code as binary", cat({{0x93}, kIp, kPort, {0xc4, 0x20}, code_bytes(32)}),
       "invalid type: binary data, expected an array of 32 bytes"},
      {"code byte 256",
       cat({{0x93}, kIp, kPort, {0xdc, 0x00, 0x20, 0xcd, 0x01, 0x00}, elements(code_bytes(31))}),
       "invalid value: integer 256, expected a byte (0 to 255)"},
      {"code byte -1",
       cat({{0x93}, kIp, kPort, {0xdc, 0x00, 0x20, 0xff}, elements(code_bytes(31))}),
       "invalid value: integer -1, expected a byte"},
      {"code byte nil",
       cat({{0x93}, kIp, kPort, {0xdc, 0x00, 0x20, 0xc0}, elements(code_bytes(31))}),
       "invalid type: nil, expected a byte"},
      {"ip as text", cat({{0x93}, str("10.0.0.200"), kPort, kCode}),
       "invalid type: string, expected an IP address"},
      {"ip as array", cat({{0x93}, byte_array({10, 0, 0, 200}), kPort, kCode}),
       "invalid type: array, expected an IP address"},
      {"ip map with two entries",
       cat({{0x93, 0x82, 0x00},
            byte_array({10, 0, 0, 200}),
            {0x01},
            byte_array(v6_bytes),
            kPort,
            kCode}),
       "invalid length 2, expected an IP address"},
      {"ip map with no entry", cat({{0x93, 0x80}, kPort, kCode}), "invalid length 0"},
      {"family 2", cat({{0x93, 0x81, 0x02}, byte_array({10, 0, 0, 200}), kPort, kCode}),
       "invalid value: integer 2, expected an address family"},
      {"family v4 in lower case",
       cat({{0x93, 0x81}, str("v4"), byte_array({10, 0, 0, 200}), kPort, kCode}),
       "unknown address family \"v4\""},
      {"family nil", cat({{0x93, 0x81, 0xc0}, byte_array({10, 0, 0, 200}), kPort, kCode}),
       "invalid type: nil, expected an address family"},
      {"V4 with 16 bytes", cat({{0x93, 0x81, 0x00}, byte_array(v6_bytes), kPort, kCode}),
       "invalid length 16, expected an array of 4 address bytes"},
      {"V6 with 4 bytes", cat({{0x93, 0x81, 0x01}, byte_array({10, 0, 0, 200}), kPort, kCode}),
       "invalid length 4, expected an array of 16 address bytes"},
      {"address byte 300", cat({{0x93, 0x81, 0x00, 0x94, 0xcd, 0x01, 0x2c, 0, 0, 0}, kPort, kCode}),
       "invalid value: integer 300"},
      {"port 65536", cat({{0x93}, kIp, {0xce, 0, 1, 0, 0}, kCode}),
       "invalid value: integer 65536, expected a port (0 to 65535)"},
      {"port -1", cat({{0x93}, kIp, {0xd0, 0xff}, kCode}), "invalid value: integer -1"},
      {"port as text", cat({{0x93}, kIp, str("80"), kCode}),
       "invalid type: string, expected a port"},
      {"port as float", cat({{0x93}, kIp, {0xca, 0x42, 0xa0, 0, 0}, kCode}),
       "invalid type: floating point number"},
      {"ip twice",
       cat({{0x84}, str("ip"), kIp, str("port"), kPort, str("ip"), kIp, str("code"), kCode}),
       "duplicate field `ip`"},
      {"port by name and position",
       cat({{0x84}, str("port"), kPort, str("ip"), kIp, {0x01}, kPort, str("code"), kCode}),
       "duplicate field `port`"},
      {"code missing", cat({{0x82}, str("ip"), kIp, str("port"), kPort}), "missing field `code`"},
      {"ip missing", cat({{0x82}, str("code"), kCode, str("port"), kPort}), "missing field `ip`"},
      {"empty map", {0x80}, "missing field `ip`"},
      {"record as text", str("hello"), "invalid type: string, expected a QrConnection"},
      {"record as nil", {0xc0}, "invalid type: nil"},
      {"nothing", {}, "not one complete MessagePack value"},
      {"unread fourth element truncated", cat({{0x94}, kIp, kPort, kCode, {0xd9, 0x05, 'a'}}),
       "not one complete MessagePack value"},
      {"reserved byte in a skipped value",
       cat({{0x84}, str("x"), {0xc1}, str("ip"), kIp, str("port"), kPort, str("code"), kCode}),
       "reserved MessagePack byte 0xc1"},
      // msgpuck's checker counts elements in an int, and four billion of
      // them wrap it around to "complete".
      {"array claiming four billion elements",
       cat({{0x84},
            str("x"),
            {0xdd, 0xff, 0xff, 0xff, 0xff},
            str("ip"),
            kIp,
            str("port"),
            kPort,
            str("code"),
            kCode}),
       "unexpected end of MessagePack data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = decode_qr_connection(c.bytes);
    // Sends the same bytes through the text form as well, so each case also shows that the two
    // entry points agree.
    auto via_code = from_base64(Base64::encode(c.bytes));
    // Inside this branch `record` hides the outer variable of that name and points at the row's
    // own expected value.
    if (const auto* record = std::get_if<QrConnection>(&c.expected)) {
      ASSERT_TRUE(decoded) << decoded.error().to_string();
      EXPECT_EQ(*decoded, *record);
      ASSERT_TRUE(via_code);
      EXPECT_EQ(*via_code, *record);
      continue;
    }
    // Refused rows hold a string, so std::get cannot throw once the branch above has been passed
    // over.
    const auto& part = std::get<std::string>(c.expected);
    ASSERT_FALSE(decoded);
    EXPECT_NE(decoded.error().message().find(part), std::string::npos) << decoded.error().message();
    EXPECT_EQ(decoded.error().kind(), ErrorKind::InvalidData);
    ASSERT_FALSE(via_code);
    // The text entry point wraps the decoder's error in one of its own, hence two links. A wrong
    // base64 step would show a different outer message; even the row with no bytes gets past that
    // step and fails as MessagePack.
    ASSERT_EQ(via_code.error().chain().size(), 2u);
    EXPECT_EQ(via_code.error().message(), "failed to decode msgpack data");
    // The inner message must be the direct decoder's own, unchanged, so the cause is still visible
    // to someone who only has the pairing code.
    EXPECT_EQ(via_code.error().root_cause(), decoded.error().message());
  }
}

// Cutting a valid record anywhere leaves an error, never a record or a read
// past the end.
TEST(QrConnection, EveryTruncationFails) {
  // One form per layout. The map form mixes a skipped array, a text key, an index key and a binary
  // key, so that cuts fall inside each kind of item, header and length.
  const Bytes forms[] = {
      cat({{0x93}, kIp, kPort, kCode}),
      cat({{0x84},
           str("extra"),
           {0xdc, 0x00, 0x02, 0xa1, 'x', 0xc0},
           str("code"),
           kCode,
           {0x00},
           kIp,
           bin("port"),
           kPort}),
  };
  for (const auto& form : forms) {
    // The uncut form has to decode first; otherwise the loop would pass on a form that is broken
    // anyway.
    ASSERT_TRUE(decode_qr_connection(form));
    // Stops one short of the full size, since the complete record is valid. For the 63-byte array
    // form that means lengths 0 to 62.
    for (std::size_t len = 0; len < form.size(); ++len) {
      // A copy of exactly `len` bytes, so that the sanitizer sees any read past it.
      Bytes cut(form.begin(), form.begin() + static_cast<std::ptrdiff_t>(len));
      EXPECT_FALSE(decode_qr_connection(cut)) << len;
    }
  }
}

TEST(QrConnection, RoundTripsThroughThePairingCodeText) {
  for (const char* address :
       {"10.0.0.200", "0.0.0.0", "255.255.255.255", "::", "2001:db8::ff00:42:8329"}) {
    // The ports sit on both sides of each change of width: 127 is the last one-byte value, 128 and
    // 255 need a prefix and one byte, and 256 needs a prefix and two.
    for (std::uint16_t port : {0, 127, 128, 255, 256, 28988, 65535}) {
      QrConnection c = expected_record();
      c.ip = ip::make_address(address);
      c.port = port;
      // Equality is checked on the decoded record and not on the text, so this test does not fix
      // the spelling.
      auto back = from_base64(to_base64(c));
      ASSERT_TRUE(back) << back.error().to_string();
      EXPECT_EQ(*back, c);
    }
  }
}

TEST(QrConnection, PairingCodeBase64Rules) {
  // These 63 bytes are a multiple of three, so the plain text has 84 symbols and would need no
  // padding.
  Bytes bytes = cat({{0x93}, kIp, kPort, kCode});
  // One or two ignored bytes at the end make the text need padding.
  for (Bytes tail : {Bytes{0xc0}, Bytes{0xc0, 0xc0}}) {
    std::string text = Base64::encode(cat({bytes, tail}));
    // Makes sure that padding applies at all. One extra byte gives 64 bytes and 86 symbols, two
    // give 65 bytes and 87 symbols; with a multiple of four the next line would add four signs.
    ASSERT_NE(text.size() % 4, 0u);
    // Fills the last group up to four symbols: two `=` after 86 symbols, one after 87.
    std::string padded = text + std::string(4 - text.size() % 4, '=');
    auto plain = from_base64(text);
    auto with_padding = from_base64(padded);
    ASSERT_TRUE(plain);
    ASSERT_TRUE(with_padding) << with_padding.error().to_string();
    EXPECT_EQ(*with_padding, *plain);
  }

  // An ignored tail, aligned to a group, ends the text in "----", which the
  // standard alphabet spells "++++".
  Bytes tail((3 - bytes.size() % 3) % 3, 0xc0);
  // The three bytes 0xfb 0xef 0xbe are 24 bits that split into four times 111110, symbol 62, which
  // is `-` here. They form a group of their own only if the bytes before them are a multiple of
  // three, which the computed tail ensures.
  std::string text = Base64::encode(cat({bytes, tail, {0xfb, 0xef, 0xbe}}));
  ASSERT_TRUE(from_base64(text));
  std::string standard = text;
  for (auto& ch : standard) {
    if (ch == '-') ch = '+';
    if (ch == '_') ch = '/';
  }
  // Confirms that the swap changed something; a text without `-` or `_` would be the same in both
  // alphabets, and the first bad entry would then be a valid code.
  ASSERT_NE(standard, text);
  // Replacing the first symbol keeps the length, so only the alphabet can be at fault. White space
  // is refused at the start, inside and at the end. The extra `A` makes 89 symbols, and the one
  // left over holds six bits, too few for a byte.
  const std::string bad[] = {standard,
                             "+" + text.substr(1),
                             "/" + text.substr(1),
                             text + "\n",
                             text.substr(0, 10) + "\n" + text.substr(10),
                             " " + text,
                             text + "A"};
  for (const auto& code : bad) {
    auto decoded = from_base64(code);
    ASSERT_FALSE(decoded) << code;
    // The message names the base64 step, which shows that the text was refused before any
    // MessagePack was read.
    EXPECT_EQ(decoded.error().message(), "failed to decode base64");
    ASSERT_EQ(decoded.error().chain().size(), 2u);
  }
}

}  // namespace
}  // namespace tarn::config
