// Small text helpers shared by every folder.
#pragma once

#include <charconv>
#include <concepts>
#include <optional>
#include <string>
#include <string_view>

namespace tarn {

bool is_valid_utf8(std::string_view s);

// Decodes the UTF-8 sequence that starts at s[i] and moves i past it, or
// yields nothing (i unchanged) when no valid sequence starts there. i must
// be below s.size().
std::optional<char32_t> next_code_point(std::string_view s, std::size_t& i);

// Removes characters with the Unicode White_Space property from both ends.
// Invalid UTF-8 is left as it is.
std::string_view trim_unicode(std::string_view s);

// Replaces invalid UTF-8 sequences with U+FFFD, for showing paths and names
// that came from the disk.
std::string to_display(std::string_view s);

// ASCII case folding, for protocol words whose case does not matter
// (header names, schemes, host names, tokens). Other bytes, UTF-8 among
// them, pass unchanged.
constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }
std::string ascii_lowercase(std::string_view s);
bool ascii_iequals(std::string_view a, std::string_view b);

// The value of a hexadecimal digit of either case, as in a percent escape
// ("%2F"); -1 for any other byte.
constexpr int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The value of `text` when it is one or more decimal digits and nothing
// else (no sign, no space, no fraction) and fits in T; nothing otherwise,
// a value past T's range included. Leading zeros are allowed.
template <std::unsigned_integral T>
std::optional<T> parse_decimal(std::string_view text) {
  T value{};
  const char* end = text.data() + text.size();
  auto [stop, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc() || stop != end) return std::nullopt;
  return value;
}

}  // namespace tarn
