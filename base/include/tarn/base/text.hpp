// Small text helpers shared by every folder.
#pragma once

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

}  // namespace tarn
