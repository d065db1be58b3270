// The tunnel opening's codec, freshness rule and hidden magic.
#include "support.hpp"

#include "tarn/tunnel/net.hpp"
#include "tarn/tunnel/opening.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <random>

namespace tarn::tunnel {
namespace {

using test::Bytes;

// Builds openings, takes them apart again and checks single bytes against the expected layout. The
// head yields the time and the pad, and the magic behind it is unmasked with that decoded head, so
// the tests decode the head first. Freshness compares a time with a given now, and on Linux the
// running program's own image is searched for the magic.
constexpr Nanos SECOND = 1'000'000'000;

TEST(Opening, DecodingInvertsEncodingForAnyKeyPadAndTime) {
  std::mt19937_64 rng(7);
  auto magic = tunnel_magic();
  for (int round = 0; round < 50; ++round) {
    std::array<std::uint8_t, OPENING_KEY_LEN> key;
    std::array<std::uint8_t, OPENING_PAD_LEN> pad;
    for (auto& b : key) b = static_cast<std::uint8_t>(rng());
    for (auto& b : pad) b = static_cast<std::uint8_t>(rng());
    // The cast widens the first draw before the shift, since shifting a 64-bit value by 64 is
    // undefined; both halves of the time are then random.
    Nanos time = static_cast<Nanos>(rng()) << 64 | rng();
    auto opening = encode_opening(key, time, pad, magic.span());
    auto head = decode_opening_head(std::span(opening).first<OPENING_HEAD_LEN>());
    EXPECT_EQ(head.time, time);
    EXPECT_TRUE(std::equal(pad.begin(), pad.end(), head.pad.data()));
    auto masked = std::span(opening).subspan<OPENING_HEAD_LEN, TUNNEL_MAGIC_LEN>();
    EXPECT_TRUE(unmask_and_check_magic(head, masked, magic.span()));
  }
}

TEST(Opening, FollowsTheWorkedLayout) {
  // Key 0..15, time 0x0102, pad 0x10 everywhere, magic as built.
  std::array<std::uint8_t, OPENING_KEY_LEN> key;
  for (std::size_t j = 0; j < key.size(); ++j) key[j] = static_cast<std::uint8_t>(j);
  std::array<std::uint8_t, OPENING_PAD_LEN> pad;
  pad.fill(0x10);
  auto magic = tunnel_magic();
  auto o = encode_opening(key, 0x0102, pad, magic.span());
  // The key is stored back to front: byte 0 lands at offset 15 and byte 15 at offset 0. The time
  // follows from offset 16, lowest byte first, each XORed with its index.
  EXPECT_EQ(o[15], reverse_bits(0x00 ^ TUNNEL_MASK));
  EXPECT_EQ(o[0], reverse_bits(15 ^ TUNNEL_MASK));
  EXPECT_EQ(o[16], reverse_bits(0x02 ^ 0));
  EXPECT_EQ(o[17], reverse_bits(0x01 ^ 1));
  EXPECT_EQ(o[18], reverse_bits(0x00 ^ 2));
  EXPECT_EQ(o[32 + 113], reverse_bits(0x10 ^ 0x02));
  EXPECT_EQ(o[32 + 112], reverse_bits(0x10 ^ 0x01));
  EXPECT_EQ(o[146], reverse_bits(0x10 ^ magic[0]));
  // 16 key bytes, 16 time bytes, 114 pad bytes and 114 magic bytes make 260.
  EXPECT_EQ(o.size(), 260u);
}

TEST(Opening, AChangedMagicByteIsRefused) {
  auto magic = tunnel_magic();
  std::array<std::uint8_t, OPENING_KEY_LEN> key{};
  std::array<std::uint8_t, OPENING_PAD_LEN> pad{};
  for (std::size_t at : {std::size_t{146}, std::size_t{200}, std::size_t{259}}) {
    auto o = encode_opening(key, 5, pad, magic.span());
    o[at] ^= 0x01;
    auto head = decode_opening_head(std::span(o).first<OPENING_HEAD_LEN>());
    EXPECT_FALSE(
        unmask_and_check_magic(head, std::span(o).subspan<OPENING_HEAD_LEN, 114>(), magic.span()))
        << at;
  }
}

TEST(Opening, FreshnessWindow) {
  Nanos now = 1'700'000'000 * SECOND;
  EXPECT_TRUE(is_fresh(now, now));
  EXPECT_TRUE(is_fresh(now - 5 * SECOND, now));
  // The window includes its edge: exactly five seconds old passes, one nanosecond more does not.
  EXPECT_FALSE(is_fresh(now - 5 * SECOND - 1, now));
  EXPECT_FALSE(is_fresh(now - 6 * SECOND, now));
  EXPECT_TRUE(is_fresh(now + 3600 * SECOND, now));
  // A time ahead of now has no limit, so a difference that wraps must not be taken for age.
  EXPECT_TRUE(is_fresh(~Nanos{0}, now));
  EXPECT_FALSE(is_fresh(0, now));
}

TEST(Opening, MadeOpeningsCarryTheClockAndFreshRandomness) {
  Nanos when = 1'234'567'890'123'456'789ull;
  Clock clock = [when]() -> Result<Nanos> { return when; };
  auto a = make_opening(clock);
  auto b = make_opening(clock);
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  auto head = decode_opening_head(std::span(*a).first<OPENING_HEAD_LEN>());
  EXPECT_EQ(head.time, when);
  auto magic = tunnel_magic();
  EXPECT_TRUE(
      unmask_and_check_magic(head, std::span(*a).subspan<OPENING_HEAD_LEN, 114>(), magic.span()));
  Clock broken = []() -> Result<Nanos> {
    return Error::msg("clock reads earlier than the unix epoch");
  };
  EXPECT_FALSE(make_opening(broken));
}

#ifdef __linux__
TEST(Opening, TheMagicIsNotStoredInTheImage) {
  std::ifstream in("/proc/self/exe", std::ios::binary);
  ASSERT_TRUE(in);
  std::string image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto magic = tunnel_magic();
  std::string plain(reinterpret_cast<const char*>(magic.data()), 16);
  std::string reversed(plain.rbegin(), plain.rend());
  EXPECT_EQ(image.find(plain), std::string::npos);
  EXPECT_EQ(image.find(reversed), std::string::npos);
}
#endif

}  // namespace
}  // namespace tarn::tunnel
