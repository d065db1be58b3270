// BCryptGenRandom with the system's preferred generator (<bcrypt.h>).
#include "tarn/base/platform/random.hpp"

#include "tarn/base/platform/system_error.hpp"

#include <windows.h>

#include <bcrypt.h>

#include <algorithm>
#include <climits>

namespace tarn::platform {

Result<void> random_bytes(std::span<std::uint8_t> out) {
  // The call takes a ULONG count.
  constexpr std::size_t kMostPerCall = ULONG_MAX;
  while (!out.empty()) {
    std::size_t n = std::min(out.size(), kMostPerCall);
    NTSTATUS status = ::BCryptGenRandom(nullptr, out.data(), ULONG(n),
                                        BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (status != 0) {
      return Error::msg("BCryptGenRandom failed with status " +
                        std::to_string(static_cast<unsigned long>(status)));
    }
    out = out.subspan(n);
  }
  return {};
}

}  // namespace tarn::platform
