#include "tarn/tunnel/pairing_proof.hpp"

#include "noise/openssl.hpp"
#include "tarn/base/panic.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <memory>
#include <string_view>

namespace tarn::tunnel {

namespace {

constexpr std::string_view kCommitDomain = "tarn pairing code v1";

using Digest = std::array<std::uint8_t, 32>;

Digest sha256(std::initializer_list<std::span<const std::uint8_t>> parts) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  Digest out{};
  unsigned int size = 0;
  bool ok = ctx && EVP_DigestInit_ex(ctx.get(), noise::detail::sha256(), nullptr) == 1;
  for (auto part : parts) {
    ok = ok && EVP_DigestUpdate(ctx.get(), part.data(), part.size()) == 1;
  }
  ok = ok && EVP_DigestFinal_ex(ctx.get(), out.data(), &size) == 1 && size == out.size();
  // Hashing a few bytes in memory fails only when libcrypto itself is broken.
  if (!ok) panic("libcrypto failed to hash");
  return out;
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

PairingCodeBytes commit_pairing_code(const PairingNonce& nonce,
                                     std::span<const std::uint8_t> computer_key) {
  PairingCodeBytes code{};
  for (std::size_t i = 0; i < PAIRING_NONCE_SIZE; ++i) code[i] = nonce[i] & 0x7f;
  auto digest = sha256({bytes_of(kCommitDomain),
                        std::span<const std::uint8_t>(code.data(), PAIRING_NONCE_SIZE),
                        computer_key});
  for (std::size_t i = 0; i < PAIRING_CODE_SIZE - PAIRING_NONCE_SIZE; ++i) {
    code[PAIRING_NONCE_SIZE + i] = digest[i] & 0x7f;
  }
  return code;
}

bool pairing_code_commits_to(std::span<const std::uint8_t, PAIRING_CODE_SIZE> code,
                             std::span<const std::uint8_t> computer_key) {
  PairingNonce nonce{};
  std::copy_n(code.begin(), PAIRING_NONCE_SIZE, nonce.begin());
  auto expected = commit_pairing_code(nonce, computer_key);
  return CRYPTO_memcmp(expected.data(), code.data(), code.size()) == 0;
}

std::string key_fingerprint(std::span<const std::uint8_t> key) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  auto digest = sha256({key});
  std::string out = "SHA256:";
  // 12 bytes are 96 bits: exactly 16 base64 characters, no padding.
  for (std::size_t i = 0; i < 12; i += 3) {
    std::uint32_t v = (std::uint32_t{digest[i]} << 16) | (std::uint32_t{digest[i + 1]} << 8) |
                      digest[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  return out;
}

}  // namespace tarn::tunnel
