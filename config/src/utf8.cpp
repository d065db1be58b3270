/*
 * Validates UTF-8 one sequence at a time: the lead byte fixes the length and the range of the
 * second byte, and later bytes need only be 80 to bf. Empty text is valid.
 */
#include "utf8.hpp"

#include <cstdint>

namespace tarn::config::detail {

bool is_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    auto b = static_cast<std::uint8_t>(text[i]);
    if (b < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    std::uint8_t lo = 0x80, hi = 0xbf;  // the allowed range of the second byte
    if (b >= 0xc2 && b <= 0xdf) {
      len = 2;
    } else if (b >= 0xe0 && b <= 0xef) {
      len = 3;
      if (b == 0xe0) lo = 0xa0;  // overlong
      if (b == 0xed) hi = 0x9f;  // surrogates
    } else if (b >= 0xf0 && b <= 0xf4) {
      len = 4;
      if (b == 0xf0) lo = 0x90;  // overlong
      if (b == 0xf4) hi = 0x8f;  // above U+10FFFF
    } else {
      // Stray continuation bytes, c0, c1 and anything above f4 cannot start a sequence.
      return false;
    }
    // A sequence cut off by the end of the text must fail before its later bytes are read.
    if (text.size() - i < len) return false;
    auto second = static_cast<std::uint8_t>(text[i + 1]);
    if (second < lo || second > hi) return false;
    for (std::size_t k = 2; k < len; ++k) {
      auto next = static_cast<std::uint8_t>(text[i + k]);
      if (next < 0x80 || next > 0xbf) return false;
    }
    i += len;
  }
  return true;
}

}  // namespace tarn::config::detail
