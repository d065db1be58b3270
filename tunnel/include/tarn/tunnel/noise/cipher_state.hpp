// CipherState (Noise section 5.1) over ChaCha20-Poly1305 (RFC 8439).
#pragma once

#include "tarn/base/result.hpp"
#include "tarn/tunnel/noise/keys.hpp"
#include "tarn/tunnel/noise/params.hpp"

#include <openssl/types.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>

namespace tarn::tunnel::noise {

class CipherState {
 public:
  // The nonce 2^64-1 is reserved (section 5.1): a state whose nonce reached
  // it refuses to encrypt or decrypt with "nonce exhausted".
  static constexpr std::uint64_t MAX_NONCE = std::numeric_limits<std::uint64_t>::max();

  CipherState() = default;
  CipherState(CipherState&& other) noexcept;
  CipherState& operator=(CipherState&& other) noexcept;
  CipherState(const CipherState&) = delete;
  CipherState& operator=(const CipherState&) = delete;
  ~CipherState();

  // Sets the key and resets the nonce to 0. The libcrypto context is made
  // once and reused for every later message, so encrypting allocates
  // nothing.
  void initialize_key(std::span<const std::uint8_t, KEYLEN> key);
  bool has_key() const { return has_key_; }

  std::uint64_t nonce() const { return n_; }
  // For tests and for transports that carry the nonce themselves.
  void set_nonce(std::uint64_t n) { n_ = n; }

  // Encrypts `plaintext` with associated data `ad` into `out`, which needs
  // room for plaintext.size() + TAGLEN bytes; `out` may start exactly at
  // `plaintext` (in place). Without a key the plaintext is copied as is.
  // Returns the number of bytes written. Fails with "buffer too small" or
  // "nonce exhausted"; the nonce advances only on success.
  Result<std::size_t> encrypt_with_ad(std::span<const std::uint8_t> ad,
                                      std::span<const std::uint8_t> plaintext,
                                      std::span<std::uint8_t> out);
  // The inverse: `out` needs room for ciphertext.size() - TAGLEN bytes and
  // may start exactly at `ciphertext`. Fails with "decryption failed" for a
  // wrong tag or a message shorter than the tag (the bytes written to `out`
  // are then wiped), "buffer too small" or "nonce exhausted".
  Result<std::size_t> decrypt_with_ad(std::span<const std::uint8_t> ad,
                                      std::span<const std::uint8_t> ciphertext,
                                      std::span<std::uint8_t> out);

  // REKEY (section 4.2): k = the first 32 bytes of ENCRYPT(k, 2^64-1, "", 32 zeros).
  Result<void> rekey();

 private:
  Result<void> crypt(bool encrypt, std::uint64_t n, std::span<const std::uint8_t> ad,
                     std::span<const std::uint8_t> in, std::uint8_t* out, std::uint8_t* tag);

  EVP_CIPHER_CTX* ctx_ = nullptr;
  Secret<KEYLEN> k_;
  std::uint64_t n_ = 0;
  bool has_key_ = false;
};

}  // namespace tarn::tunnel::noise
