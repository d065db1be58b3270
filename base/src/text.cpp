#include "tarn/base/text.hpp"

#include <cstdint>
#include <optional>

namespace tarn {

// i must be less than s.size(), as the first byte is read without a check.
std::optional<char32_t> next_code_point(std::string_view s, std::size_t& i) {
  auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
  std::uint8_t b0 = byte(i);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int len;
  char32_t cp;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2;
    cp = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3;
    cp = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4;
    cp = b0 & 0x07;
  } else {
    return std::nullopt;
  }
  if (i + len > s.size()) return std::nullopt;
  for (int k = 1; k < len; ++k) {
    std::uint8_t b = byte(i + k);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    // Each continuation byte adds six bits: E2 82 AC starts as 0x2, becomes 0x82 and ends as
    // 0x20AC.
    cp = (cp << 6) | (b & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  // kMin is indexed by length. C0 80 decodes to 0, below the 0x80 that two bytes must reach, and
  // is refused.
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  i += len;
  return cp;
}

namespace {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    if (!next_code_point(s, i)) return false;
  }
  return true;
}

std::string_view trim_unicode(std::string_view s) {
  // Leading: walk forward over white space.
  std::size_t start = 0;
  while (start < s.size()) {
    std::size_t i = start;
    auto cp = next_code_point(s, i);
    if (!cp || !is_white_space(*cp)) break;
    start = i;
  }
  // Trailing: find the end of the last character that is not white space.
  std::size_t end = start, i = start;
  while (i < s.size()) {
    auto cp = next_code_point(s, i);
    if (!cp) {
      // A bad byte counts as content, so it is kept along with any white space before it.
      ++i;
      end = i;
      continue;
    }
    if (!is_white_space(*cp)) end = i;
  }
  return s.substr(start, end - start);
}

std::string to_display(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t before = i;
    if (next_code_point(s, i)) {
      out.append(s.substr(before, i - before));
    } else {
      // One replacement character per bad byte: a three-byte character cut off after two bytes
      // yields two of them.
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

std::string ascii_lowercase(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = ascii_lower(c);
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

}  // namespace tarn
