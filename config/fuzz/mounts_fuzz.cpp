// Feeds arbitrary text to the mounts.json reader.
#include <cstdlib>
#include <set>

#include "tarn/config/mount.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto list = tarn::config::parse_mounts(text);
  if (!list) {
    if (list.error().message().empty()) std::abort();
    return 0;
  }
  std::set<std::string_view> names;
  for (const auto& [name, type] : *list) {
    if (!names.insert(name).second) std::abort();  // a name occurs once
  }
  return 0;
}
