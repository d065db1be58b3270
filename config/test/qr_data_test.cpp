/*
 * Tests the datagram that answers a pairing code: 32 raw code bytes, then a MessagePack array of
 * host name, port and public key. The layout is compared byte by byte for a usual key, and then at
 * the sizes where a length header grows. Round trips link the encoder to the decoder, and the last
 * two tests cover what each of them refuses.
 */
#include <gtest/gtest.h>

#include "tarn/config/pairing.hpp"

namespace tarn::config {
namespace {

PairingCode test_code() {
  PairingCode code;
  // Values from 0xe0 up would each need a prefix as MessagePack integers, so the layout checks
  // fail if the code is not copied raw.
  for (std::size_t i = 0; i < code.size(); ++i) code[i] = static_cast<std::uint8_t>(0xe0 + i);
  return code;
}

Bytes key_of(std::size_t n) {
  Bytes key(n);
  // Steps of 5 wrap modulo 256 and mix both element widths. In a 32-byte key the values up to i =
  // 25 (125) take one byte, and the last six, from 130 on, take two.
  for (std::size_t i = 0; i < n; ++i) key[i] = static_cast<std::uint8_t>(i * 5);
  return key;
}

// Does no bounds check: `from + count` must not exceed the size, or the iterators run past the
// end.
Bytes slice(const Bytes& bytes, std::size_t from, std::size_t count) {
  return Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(from),
               bytes.begin() + static_cast<std::ptrdiff_t>(from + count));
}

TEST(QrData, ExactLayoutForA32ByteKey) {
  QrData data{test_code(), "dev", kTunnelPort, key_of(32)};
  auto datagram = encode_qr_data(data);
  ASSERT_TRUE(datagram);
  Bytes expected(data.code.begin(), data.code.end());
  Bytes rest = {0x93, 0xa3, 'd', 'e', 'v', 0xcd, 0x71, 0x3c, 0xdc, 0x00, 0x20};
  expected.insert(expected.end(), rest.begin(), rest.end());
  for (auto b : data.pubkey) {
    // Mirrors the encoding of an array of integers: 26 one-byte and 6 two-byte elements make 38
    // bytes, and the whole datagram has 32 + 11 + 38 = 81.
    if (b >= 0x80) expected.push_back(0xcc);
    expected.push_back(b);
  }
  EXPECT_EQ(*datagram, expected);
}

struct LayoutCase {
  std::size_t hostname_size;
  Bytes hostname_head;
  std::size_t key_size;
  Bytes key_head;
};

TEST(QrData, SmallestEncodingOfEachElement) {
  // Rows pair the last size of one header form with the first of the next: a name of 31 bytes fits
  // in 0xbf, and 32 needs 0xd9 0x20. Likewise 65535 key bytes use a two-byte count and 65536 a
  // four-byte one.
  const LayoutCase cases[] = {
      {0, {0xa0}, 0, {0x90}},
      {31, {0xbf}, 15, {0x9f}},
      {32, {0xd9, 0x20}, 16, {0xdc, 0x00, 0x10}},
      {255, {0xd9, 0xff}, 32, {0xdc, 0x00, 0x20}},
      {256, {0xda, 0x01, 0x00}, 65535, {0xdc, 0xff, 0xff}},
      {65536, {0xdb, 0x00, 0x01, 0x00, 0x00}, 65536, {0xdd, 0x00, 0x01, 0x00, 0x00}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hostname_size);
    QrData data{test_code(), std::string(c.hostname_size, 'h'), kTunnelPort, key_of(c.key_size)};
    auto datagram = encode_qr_data(data);
    ASSERT_TRUE(datagram);
    const Bytes& d = *datagram;
    EXPECT_EQ(slice(d, 0, 32), Bytes(data.code.begin(), data.code.end()));
    EXPECT_EQ(d[32], 0x93);
    EXPECT_EQ(slice(d, 33, c.hostname_head.size()), c.hostname_head);
    // The code and the array header take 33 bytes, then comes the name with its header. For the
    // empty name this gives 33 + 1 + 0 = 34.
    std::size_t port_at = 33 + c.hostname_head.size() + c.hostname_size;
    EXPECT_EQ(slice(d, port_at, 3), (Bytes{0xcd, 0x71, 0x3c}));
    EXPECT_EQ(slice(d, port_at + 3, c.key_head.size()), c.key_head);
    std::size_t key_bytes = 0;
    for (auto b : data.pubkey) key_bytes += b >= 0x80 ? 2 : 1;
    // The exact total rules out stray bytes at the end, which the slices above would not notice.
    EXPECT_EQ(d.size(), port_at + 3 + c.key_head.size() + key_bytes);

    auto back = decode_qr_data(d);
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(*back, data);
  }
}

TEST(QrData, RefusesWhatItCannotWrite) {
  // The byte 0xff cannot occur in UTF-8, and a MessagePack string is meant to hold UTF-8, so
  // encoding reports an error.
  auto bad = encode_qr_data(QrData{test_code(), "host\xff", kTunnelPort, key_of(32)});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "host name is not valid UTF-8");
}

TEST(QrData, DecodeRefusesBrokenDatagrams) {
  Bytes code(32, 7);
  // Puts a tail after 32 valid code bytes, so that the refusal has to come from the MessagePack
  // part.
  auto with = [&](Bytes tail) {
    Bytes d = code;
    d.insert(d.end(), tail.begin(), tail.end());
    return d;
  };
  // The first two rows frame the length check: 31 bytes fail it, while 32 pass and then lack a
  // value. In the last row the key array claims two elements and has one.
  const std::pair<Bytes, std::string> cases[] = {
      {Bytes(31, 7), "datagram of 31 bytes, expected at least 32 code bytes"},
      {code, "not one complete MessagePack value"},
      {with({0x92, 0xa1, 'h', 0x01}), "invalid length 2"},
      {with({0x93, 0xc4, 0x01, 'h', 0x01, 0x90}),
       "invalid type: binary data, expected a host name"},
      {with({0x93, 0xa1, 0xff, 0x01, 0x90}), "host name is not valid UTF-8"},
      {with({0x93, 0xa1, 'h', 0xce, 0x00, 0x01, 0x00, 0x00, 0x90}), "invalid value: integer 65536"},
      {with({0x93, 0xa1, 'h', 0x01, 0xc4, 0x01, 0x05}),
       "invalid type: binary data, expected a public key"},
      {with({0x93, 0xa1, 'h', 0x01, 0x91, 0xcd, 0x01, 0x00}), "invalid value: integer 256"},
      {with({0x93, 0xa1, 'h', 0x01, 0x92, 0x05}), "not one complete MessagePack value"},
  };
  for (const auto& [datagram, part] : cases) {
    auto decoded = decode_qr_data(datagram);
    ASSERT_FALSE(decoded) << part;
    EXPECT_NE(decoded.error().message().find(part), std::string::npos) << decoded.error().message();
  }
}

}  // namespace
}  // namespace tarn::config
