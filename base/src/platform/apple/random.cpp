// The system's cryptographic random source.
//
// System interfaces used (<Security/SecRandom.h>, iOS 2 and later):
// SecRandomCopyBytes, kSecRandomDefault, errSecSuccess.
#include "tarn/base/platform/random.hpp"

#include <Security/SecRandom.h>

namespace tarn::platform {

Result<void> random_bytes(std::span<std::uint8_t> out) {
  if (SecRandomCopyBytes(kSecRandomDefault, out.size(), out.data()) != errSecSuccess) {
    return Error::msg("SecRandomCopyBytes failed");
  }
  return {};
}

}  // namespace tarn::platform
