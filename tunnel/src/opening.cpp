#include "tarn/tunnel/opening.hpp"

#include "obfuscated.hpp"

#include "tarn/base/platform/random.hpp"
#include "tarn/tunnel/net.hpp"

#include <chrono>

namespace tarn::tunnel {

static_assert(detail::kMagicBytes == TUNNEL_MAGIC_LEN);

Result<Nanos> system_clock_now() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  if (ns < 0) return Error::msg("clock reads earlier than the unix epoch");
  return static_cast<Nanos>(ns);
}

noise::Secret<TUNNEL_MAGIC_LEN> tunnel_magic() {
  // Volatile reads (see obfuscated.hpp): the compiler cannot fold the two
  // arrays into the plain magic at build time.
  noise::Secret<TUNNEL_MAGIC_LEN> magic;
  for (std::size_t i = 0; i < TUNNEL_MAGIC_LEN; ++i) {
    magic[TUNNEL_MAGIC_LEN - 1 - i] = static_cast<std::uint8_t>(detail::kMagicMasked[i] ^
                                                                detail::kMagicPad[i]);
  }
  return magic;
}

OpeningHead decode_opening_head(std::span<const std::uint8_t, OPENING_HEAD_LEN> head) {
  auto key_block = head.subspan<0, OPENING_KEY_LEN>();
  auto time_block = head.subspan<OPENING_KEY_LEN, OPENING_TIME_LEN>();
  auto pad_block = head.subspan<OPENING_KEY_LEN + OPENING_TIME_LEN, OPENING_PAD_LEN>();

  noise::Secret<OPENING_KEY_LEN> key;
  for (std::size_t j = 0; j < OPENING_KEY_LEN; ++j) {
    key[j] = reverse_bits(key_block[OPENING_KEY_LEN - 1 - j]) ^ TUNNEL_MASK;
  }
  std::array<std::uint8_t, OPENING_TIME_LEN> c;
  OpeningHead out;
  for (std::size_t i = 0; i < OPENING_TIME_LEN; ++i) {
    c[i] = reverse_bits(time_block[i]) ^ key[i];
    out.time |= static_cast<Nanos>(c[i]) << (8 * i);
  }
  for (std::size_t i = 0; i < OPENING_PAD_LEN; ++i) {
    out.pad[i] = reverse_bits(pad_block[OPENING_PAD_LEN - 1 - i]) ^ c[i % OPENING_TIME_LEN];
  }
  return out;
}

bool unmask_and_check_magic(const OpeningHead& head,
                            std::span<std::uint8_t, TUNNEL_MAGIC_LEN> masked_magic,
                            std::span<const std::uint8_t, TUNNEL_MAGIC_LEN> magic) {
  std::uint8_t diff = 0;
  for (std::size_t i = 0; i < TUNNEL_MAGIC_LEN; ++i) {
    masked_magic[i] = head.pad[i] ^ reverse_bits(masked_magic[i]);
    diff |= masked_magic[i] ^ magic[i];
  }
  return diff == 0;
}

std::array<std::uint8_t, OPENING_LEN> encode_opening(
    std::span<const std::uint8_t, OPENING_KEY_LEN> key, Nanos time,
    std::span<const std::uint8_t, OPENING_PAD_LEN> pad,
    std::span<const std::uint8_t, TUNNEL_MAGIC_LEN> magic) {
  std::array<std::uint8_t, OPENING_LEN> out;
  std::uint8_t* key_block = out.data();
  std::uint8_t* time_block = key_block + OPENING_KEY_LEN;
  std::uint8_t* pad_block = time_block + OPENING_TIME_LEN;
  std::uint8_t* masked = pad_block + OPENING_PAD_LEN;
  std::array<std::uint8_t, OPENING_TIME_LEN> c;
  for (std::size_t i = 0; i < OPENING_TIME_LEN; ++i) {
    c[i] = static_cast<std::uint8_t>(time >> (8 * i));
  }
  for (std::size_t j = 0; j < OPENING_KEY_LEN; ++j) {
    key_block[OPENING_KEY_LEN - 1 - j] = reverse_bits(key[j] ^ TUNNEL_MASK);
  }
  for (std::size_t i = 0; i < OPENING_TIME_LEN; ++i) time_block[i] = reverse_bits(c[i] ^ key[i]);
  for (std::size_t i = 0; i < OPENING_PAD_LEN; ++i) {
    pad_block[OPENING_PAD_LEN - 1 - i] = reverse_bits(pad[i] ^ c[i % OPENING_TIME_LEN]);
    masked[i] = reverse_bits(pad[i] ^ magic[i]);
  }
  return out;
}

Result<std::array<std::uint8_t, OPENING_LEN>> make_opening(const Clock& clock) {
  noise::Secret<OPENING_KEY_LEN> key;
  noise::Secret<OPENING_PAD_LEN> pad;
  TARN_CHECK(platform::random_bytes(key.span()));
  TARN_CHECK(platform::random_bytes(pad.span()));
  TARN_TRY(Nanos now, clock());
  return encode_opening(key.span(), now, pad.span(), tunnel_magic().span());
}

}  // namespace tarn::tunnel
