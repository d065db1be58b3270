#include "tarn/base/text.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

namespace tarn {
namespace {

TEST(Text, Utf8Validity) {
  struct Case {
    std::string_view text;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain", true},
      {"\xC3\x89"
       "crits",
       true},                       // É
      {"\xF0\x9F\x98\x80", true},   // emoji
      {"\xC3", false},              // cut short
      {"\xC0\xAF", false},          // overlong "/"
      {"\xED\xA0\x80", false},      // surrogate
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\xFF", false},
      {std::string_view("a\0b", 3), true},  // NUL is valid UTF-8
      // The edges of each length, of the surrogates and of the code space.
      {"\x7F", true},
      {"\xC2\x80", true},           // U+0080
      {"\xC1\xBF", false},          // overlong U+007F
      {"\xDF\xBF", true},           // U+07FF
      {"\xE0\xA0\x80", true},       // U+0800
      {"\xE0\x9F\xBF", false},      // overlong U+07FF
      {"\xED\x9F\xBF", true},       // U+D7FF
      {"\xED\xBF\xBF", false},      // U+DFFF, the last surrogate
      {"\xEE\x80\x80", true},       // U+E000
      {"\xF0\x90\x80\x80", true},   // U+10000
      {"\xF0\x8F\xBF\xBF", false},  // overlong U+FFFF
      {"\xF4\x8F\xBF\xBF", true},   // U+10FFFF
      {"\xF5\x80\x80\x80", false},
      // Broken sequences, alone and before valid text.
      {"\x80", false},      // a continuation byte alone
      {"\xE2\x82", false},  // cut short
      {"\xE2\x82"
       "a",
       false},
      {"\xC3\x28", false},  // second byte no continuation
      {"\xF0\x9F\x98", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.text), c.valid) << c.text;
}

TEST(Text, TrimRemovesUnicodeWhiteSpaceOnly) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"  100APPLE ", "100APPLE"},
      {"\t\n x \r", "x"},
      {"\xC2\xA0x\xE3\x80\x80", "x"},  // no-break space, ideographic space
      {"   ", ""},
      {"a b", "a b"},
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},  // zero-width space is not white space
  };
  for (const auto& c : cases) EXPECT_EQ(trim_unicode(c.in), c.out) << c.in;
}

TEST(Text, DisplayReplacesInvalidBytes) {
  EXPECT_EQ(to_display("a\xFF"
                       "b"),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(to_display("\xC3\x89"), "\xC3\x89");
}

TEST(Text, AsciiCaseFolding) {
  struct Case {
    std::string_view a, b;
    bool equal;
  } cases[] = {
      {"Content-Length", "content-length", true},
      {"HTTP://", "http://", true},
      {"", "", true},
      {"abc", "abcd", false},
      {"a-z@[`{", "A-Z@[`{", true},  // the bytes around the letters stay themselves
      {"@", "`", false},             // 0x40 and 0x60 differ by the case bit only
      {"[", "{", false},
      {"\xC3\x89", "\xC3\xA9", false},  // É and é: not ASCII, not folded
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ascii_iequals(c.a, c.b), c.equal) << c.a << " / " << c.b;
    EXPECT_EQ(ascii_iequals(c.b, c.a), c.equal) << c.b << " / " << c.a;
  }
  EXPECT_EQ(ascii_lowercase("Host: ExAmple.ORG \xC3\x89"), "host: example.org \xC3\x89");
}

TEST(Text, HexDigits) {
  struct Case {
    char c;
    int value;
  } cases[] = {
      {'0', 0},
      {'9', 9},
      {'a', 10},
      {'f', 15},
      {'A', 10},
      {'F', 15},
      // The bytes just outside each range of digits.
      {'/', -1},
      {':', -1},
      {'`', -1},
      {'g', -1},
      {'@', -1},
      {'G', -1},
      {'%', -1},
      {'\0', -1},
      {'\xC3', -1},
  };
  for (const auto& c : cases) EXPECT_EQ(hex_digit(c.c), c.value) << int(c.c);
}

TEST(Text, DecimalParsing) {
  struct Case {
    std::string_view text;
    std::optional<std::uint64_t> value;
  } cases[] = {
      {"0", 0},
      {"007", 7},
      {"18446744073709551615", 18446744073709551615u},  // the largest
      {"18446744073709551616", std::nullopt},           // one past it
      {"99999999999999999999999", std::nullopt},        // wraps to a small value unchecked
      {"00000000000000000000000042", 42},
      {"", std::nullopt},
      {"+1", std::nullopt},
      {"-1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1.5", std::nullopt},
      {"0x10", std::nullopt},
      {"\xD9\xA1", std::nullopt},  // ARABIC-INDIC DIGIT ONE is no decimal digit here
  };
  for (const auto& c : cases) EXPECT_EQ(parse_decimal<std::uint64_t>(c.text), c.value) << c.text;

  // The range is the type's.
  EXPECT_EQ(parse_decimal<std::uint16_t>("65535"), 65535);
  EXPECT_EQ(parse_decimal<std::uint16_t>("65536"), std::nullopt);
  EXPECT_EQ(parse_decimal<std::uint8_t>("256"), std::nullopt);
}

}  // namespace
}  // namespace tarn
