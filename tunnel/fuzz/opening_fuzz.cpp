// The opening decoder: any 260 bytes decode without harm, and openings
// made from any key, time and pad decode back to them.
#include "tarn/tunnel/opening.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>

using namespace tarn::tunnel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::array<std::uint8_t, OPENING_LEN> raw{};
  std::memcpy(raw.data(), data, std::min(size, raw.size()));
  auto magic = tunnel_magic();

  auto head = decode_opening_head(std::span(raw).first<OPENING_HEAD_LEN>());
  auto masked = std::span(raw).subspan<OPENING_HEAD_LEN, TUNNEL_MAGIC_LEN>();
  bool accepted = unmask_and_check_magic(head, masked, magic.span());
  if (accepted != std::equal(masked.begin(), masked.end(), magic.data())) std::abort();

  // The same bytes as the parts of a new opening.
  std::array<std::uint8_t, OPENING_LEN> parts{};
  std::memcpy(parts.data(), data, std::min(size, parts.size()));
  auto key = std::span(parts).first<OPENING_KEY_LEN>();
  Nanos time = 0;
  for (std::size_t i = 0; i < OPENING_TIME_LEN; ++i) {
    time |= static_cast<Nanos>(parts[OPENING_KEY_LEN + i]) << (8 * i);
  }
  auto pad = std::span(parts).subspan<OPENING_KEY_LEN + OPENING_TIME_LEN, OPENING_PAD_LEN>();
  auto opening = encode_opening(key, time, pad, magic.span());
  auto back = decode_opening_head(std::span(opening).first<OPENING_HEAD_LEN>());
  if (back.time != time || !std::equal(pad.begin(), pad.end(), back.pad.data())) std::abort();
  if (!unmask_and_check_magic(
          back, std::span(opening).subspan<OPENING_HEAD_LEN, TUNNEL_MAGIC_LEN>(), magic.span())) {
    std::abort();
  }
  return 0;
}
