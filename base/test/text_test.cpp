#include "tarn/base/text.hpp"

#include <gtest/gtest.h>

namespace tarn {
namespace {

TEST(Text, Utf8Validity) {
  struct Case {
    std::string_view text;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain", true},
      {"\xC3\x89" "crits", true},           // É
      {"\xF0\x9F\x98\x80", true},           // emoji
      {"\xC3", false},                      // cut short
      {"\xC0\xAF", false},                  // overlong "/"
      {"\xED\xA0\x80", false},              // surrogate
      {"\xF4\x90\x80\x80", false},          // above U+10FFFF
      {"\xFF", false},
      {std::string_view("a\0b", 3), true},  // NUL is valid UTF-8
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
  EXPECT_EQ(to_display("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(to_display("\xC3\x89"), "\xC3\x89");
}

}  // namespace
}  // namespace tarn
