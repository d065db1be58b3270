// Unsigned LEB128: seven value bits per byte, least significant group
// first, bit 0x80 set on every byte but the last.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace tarn::tunnel {

// The most bytes a 64-bit value takes.
inline constexpr std::size_t LEB128_MAX_BYTES = 10;

// Writes `value` to the front of `out` (which needs room for its encoding,
// at most LEB128_MAX_BYTES) and returns the number of bytes written.
constexpr std::size_t leb128_encode(std::uint64_t value, std::uint8_t* out) {
  std::size_t n = 0;
  do {
    std::uint8_t byte = value & 0x7f;
    value >>= 7;
    out[n++] = static_cast<std::uint8_t>(byte | (value != 0 ? 0x80 : 0));
  } while (value != 0);
  return n;
}

constexpr std::size_t leb128_size(std::uint64_t value) {
  std::size_t n = 1;
  while (value >= 0x80) {
    value >>= 7;
    ++n;
  }
  return n;
}

struct Leb128 {
  enum class Status { Done, Incomplete, Overflow };
  Status status;
  std::uint64_t value = 0;
  std::size_t length = 0;  // bytes taken, when Done
};

// Decodes a value from the front of `in`. Incomplete when `in` ends inside
// it; Overflow when it does not fit 64 bits (a tenth byte above 1, or an
// eleventh byte).
constexpr Leb128 leb128_decode(std::span<const std::uint8_t> in) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < in.size(); ++i) {
    std::uint8_t byte = in[i];
    if (i == LEB128_MAX_BYTES - 1 && byte > 1) return {Leb128::Status::Overflow};
    value |= static_cast<std::uint64_t>(byte & 0x7f) << (7 * i);
    if ((byte & 0x80) == 0) return {Leb128::Status::Done, value, i + 1};
  }
  return {Leb128::Status::Incomplete};
}

}  // namespace tarn::tunnel
