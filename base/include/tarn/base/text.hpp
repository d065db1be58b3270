// Small text helpers shared by every folder.
#pragma once

#include <string>
#include <string_view>

namespace tarn {

bool is_valid_utf8(std::string_view s);

// Removes characters with the Unicode White_Space property from both ends.
// Invalid UTF-8 is left as it is.
std::string_view trim_unicode(std::string_view s);

// Replaces invalid UTF-8 sequences with U+FFFD, for showing paths and names
// that came from the disk.
std::string to_display(std::string_view s);

}  // namespace tarn
