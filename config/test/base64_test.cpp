/*
 * Pins down the base64 codec: the URL-safe alphabet, output without padding, and a decoder that
 * takes optional padding but nothing else beyond the canonical form. Fixed tables cover known
 * texts and exact error messages, while an exhaustive loop and random bytes check that encoding
 * and decoding undo each other. The JSON wrapper is tested on top of the same rules.
 */
#include "tarn/config/base64.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>

namespace tarn::config {
namespace {

// Each char is converted to an unsigned byte, so "\xfb" becomes 0xfb even where char is signed.
Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

struct EncodeCase {
  Bytes bytes;
  std::string text;
};

// The lengths 0 to 6 reach every remainder modulo 3, and the byte values 0xfb and 0xff force the
// two symbols in which the URL-safe alphabet differs from the standard one.
TEST(Base64, EncodesUrlSafeWithoutPadding) {
  const EncodeCase cases[] = {
      {bytes_of(""), ""},
      {bytes_of("f"), "Zg"},
      {bytes_of("fo"), "Zm8"},
      {bytes_of("foo"), "Zm9v"},
      {bytes_of("foob"), "Zm9vYg"},
      {bytes_of("fooba"), "Zm9vYmE"},
      {bytes_of("foobar"), "Zm9vYmFy"},
      {{0xfb, 0xff}, "-_8"},  // "+/8=" in the standard alphabet
      {{0x00, 0x00, 0x00}, "AAAA"},
      {{0xff, 0xff, 0xff, 0xff}, "_____w"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base64::encode(c.bytes), c.text);
    auto decoded = Base64::decode(c.text);
    // Stops the test before a failed result is dereferenced; the streamed error is evaluated only
    // when the assertion fails.
    ASSERT_TRUE(decoded) << c.text << ": " << decoded.error().to_string();
    EXPECT_EQ(*decoded, c.bytes) << c.text;
  }
}

// Padding must be complete when it is present: "f" leaves two symbols and takes "==", while "fo"
// leaves three and takes "=".
TEST(Base64, AcceptsPaddingThatCompletesTheLastGroup) {
  const std::pair<std::string, std::string> cases[] = {
      {"Zg==", "f"}, {"Zm8=", "fo"}, {"Zm9vYg==", "foob"}, {"-_8=", "\xfb\xff"}};
  for (const auto& [text, bytes] : cases) {
    auto decoded = Base64::decode(text);
    ASSERT_TRUE(decoded) << text << ": " << decoded.error().to_string();
    EXPECT_EQ(*decoded, bytes_of(bytes)) << text;
  }
}

// The table also fixes which fault is reported first. "Zm9vY=" fails on its length of 5, counted
// without the padding, and "Zh==" fails on its last symbol although the padding is right. In "Zh"
// the h is 33, binary 100001, whose low four bits belong to no byte and must be zero; g is 32 and
// passes.
TEST(Base64, RefusesAnythingOutsideTheStrictForm) {
  const std::pair<std::string, std::string> cases[] = {
      {"+_8", "invalid byte 0x2b ('+') at offset 0"},
      {"-/8", "invalid byte 0x2f ('/') at offset 1"},
      {"Zm9v\n", "invalid byte 0x0a at offset 4"},
      {"Zm9v\r\n", "invalid byte 0x0d at offset 4"},
      {" Zm9v", "invalid byte 0x20 at offset 0"},
      {"Zm 9v", "invalid byte 0x20 at offset 2"},
      {"Zm9v\t", "invalid byte 0x09 at offset 4"},
      {std::string("Zm\0v", 4), "invalid byte 0x00 at offset 2"},
      {"Zm\xc3\xa9", "invalid byte 0xc3 at offset 2"},
      {"Zg==Zg", "invalid byte 0x3d ('=') at offset 2"},
      {"Z", "invalid length 1"},
      {"Zm9vY", "invalid length 5"},
      {"Zm9vY=", "invalid length 5"},
      {"Zh", "invalid last symbol 0x68 ('h') at offset 1"},
      {"Zm9", "invalid last symbol 0x39 ('9') at offset 2"},
      {"Zh==", "invalid last symbol 0x68 ('h') at offset 1"},
      {"Zg=", "invalid padding at offset 2"},
      {"Zg===", "invalid padding at offset 2"},
      {"Zm9v=", "invalid padding at offset 4"},
      {"Zm8==", "invalid padding at offset 3"},
      {"=", "invalid padding at offset 0"},
  };
  for (const auto& [text, message] : cases) {
    auto decoded = Base64::decode(text);
    ASSERT_FALSE(decoded) << text;
    EXPECT_EQ(decoded.error().message(), message) << text;
    EXPECT_EQ(decoded.error().kind(), ErrorKind::InvalidData);
  }
}

// Every short text is accepted exactly when it is the one the encoder
// writes for the bytes it decodes to: no two texts mean the same bytes.
TEST(Base64, AcceptsOnlyCanonicalShortTexts) {
  constexpr std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::size_t accepted = 0;
  for (char a : alphabet) {
    for (char b : alphabet) {
      for (int len = 2; len <= 3; ++len) {
        // For two-symbol texts the inner loop must run exactly once, so it goes over a dummy "A"
        // that is never appended.
        for (char c : len == 3 ? alphabet : std::string_view("A")) {
          std::string text{a, b};
          if (len == 3) text += c;
          auto decoded = Base64::decode(text);
          if (!decoded) continue;
          ++accepted;
          EXPECT_EQ(Base64::encode(*decoded), text);
        }
      }
    }
  }
  // Two symbols carry 12 bits for one byte, so 4 of 64 last symbols are allowed: 64 * 4 = 256.
  // Three carry 18 bits for two bytes, so 16 are allowed: 64 * 64 * 16 = 65536.
  EXPECT_EQ(accepted, 256u + 65536u);  // every 1- and 2-byte string once
}

TEST(Base64, RoundTripsRandomBytesOfEveryShortLength) {
  // The fixed seed gives the same bytes on every run, so a failure can be repeated.
  std::mt19937 rng(7);
  for (std::size_t len = 0; len < 100; ++len) {
    Bytes bytes(len);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
    std::string text = Base64::encode(bytes);
    // Neither the standard alphabet's two special symbols nor padding may appear in the output.
    EXPECT_EQ(text.find_first_of("+/="), std::string::npos);
    auto decoded = Base64::decode(text);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, bytes);
  }
}

// Reading JSON accepts padded text although writing leaves padding out. Scalars of the wrong type
// are quoted with their value, arrays and objects by type only, and a bad string gives the
// decoder's own message.
TEST(Base64, JsonFieldIsAStringAndRefusesOtherTypes) {
  EXPECT_EQ(Base64::to_json(bytes_of("foo")), nlohmann::json("Zm9v"));
  auto decoded = Base64::from_json(nlohmann::json("Zm9vYg=="));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, bytes_of("foob"));

  const std::pair<nlohmann::json, std::string> refused[] = {
      {nlohmann::json(5), "invalid type: integer 5, expected base64 ASCII text"},
      {nlohmann::json(-1.5), "invalid type: number -1.5, expected base64 ASCII text"},
      {nlohmann::json(true), "invalid type: boolean true, expected base64 ASCII text"},
      {nlohmann::json(nullptr), "invalid type: null, expected base64 ASCII text"},
      {nlohmann::json::array({1, 2}), "invalid type: array, expected base64 ASCII text"},
      {nlohmann::json::object(), "invalid type: object, expected base64 ASCII text"},
      {nlohmann::json("Zm9v+"), "invalid byte 0x2b ('+') at offset 4"},
  };
  for (const auto& [value, message] : refused) {
    auto result = Base64::from_json(value);
    ASSERT_FALSE(result) << value.dump();
    EXPECT_EQ(result.error().message(), message);
  }
}

}  // namespace
}  // namespace tarn::config
