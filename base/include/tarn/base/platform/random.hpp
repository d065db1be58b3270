// The system's cryptographic random source.
#pragma once

#include "tarn/base/result.hpp"

#include <cstdint>
#include <span>

namespace tarn::platform {

// Fills `out` with cryptographically secure random bytes.
Result<void> random_bytes(std::span<std::uint8_t> out);

}  // namespace tarn::platform
