// Feeds arbitrary text to the key file reader; what it accepts must survive
// a write and a second read unchanged.
#include <cstdlib>

#include "tarn/config/keypair.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto keys = tarn::config::KeypairHelper::from_json(text);
  if (!keys) return 0;
  auto again = tarn::config::KeypairHelper::from_json(keys->to_json());
  if (!again || !(*again == *keys)) std::abort();
  return 0;
}
