// Feeds arbitrary text to the paired computers reader; what it accepts must
// survive a write and a second read unchanged.
#include <cstdlib>

#include "tarn/config/paired_computers.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto computers = tarn::config::parse_paired_computers(text);
  if (!computers) return 0;
  auto again = tarn::config::parse_paired_computers(
      tarn::config::paired_computers_json(*computers));
  if (!again || !(*again == *computers)) std::abort();
  return 0;
}
