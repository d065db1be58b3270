/*
 * Accepts a mount name only if each code point is '-', '.', '_' or lies in a sorted span table,
 * after refusing a few whole names.
 */
#include "tarn/base/text.hpp"
#include "tarn/daemon/mounts.hpp"

#include <algorithm>
#include <iterator>

namespace tarn::daemon {

namespace {

struct Span {
  char32_t first;
  char32_t last;
};

// Sorted, disjoint, merged.
constexpr Span kLetterOrNumber[] = {
#include "alnum_table.inc"
};

bool is_letter_or_number(char32_t c) {
  // Only the span before the first one starting after c can hold c: with spans 10-20 and 30-40, 25
  // steps back to 10-20 and fails.
  auto it = std::upper_bound(std::begin(kLetterOrNumber), std::end(kLetterOrNumber), c,
                             [](char32_t v, const Span& s) { return v < s.first; });
  return it != std::begin(kLetterOrNumber) && c <= std::prev(it)->last;
}

bool is_tarn(std::string_view name) { return ascii_iequals(name, "tarn"); }

}  // namespace

bool valid_mount_name(std::string_view name) {
  // The loop below would pass an empty name and both dot names, so they are refused here.
  if (is_tarn(name) || name.empty() || name == "." || name == "..") return false;
  std::size_t i = 0;
  while (i < name.size()) {
    auto c = next_code_point(name, i);
    if (!c) return false;
    if (*c == '-' || *c == '.' || *c == '_') continue;
    if (!is_letter_or_number(*c)) return false;
  }
  return true;
}

}  // namespace tarn::daemon
