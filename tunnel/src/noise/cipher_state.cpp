#include "tarn/tunnel/noise/cipher_state.hpp"

#include "openssl.hpp"

#include "tarn/base/panic.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <climits>
#include <cstring>

namespace tarn::tunnel::noise {

// The context has one owner, so the source's pointer is cleared to prevent a second free. The
// source is left without a key and would copy data through unencrypted, so it must be keyed again
// before further use.
CipherState::CipherState(CipherState&& other) noexcept
    : ctx_(other.ctx_), k_(std::move(other.k_)), n_(other.n_), has_key_(other.has_key_) {
  other.ctx_ = nullptr;
  other.has_key_ = false;
  other.n_ = 0;
}

CipherState& CipherState::operator=(CipherState&& other) noexcept {
  // Without this test, a self-move would free the context and then go on using it.
  if (&other != this) {
    EVP_CIPHER_CTX_free(ctx_);
    ctx_ = other.ctx_;
    k_ = std::move(other.k_);
    n_ = other.n_;
    has_key_ = other.has_key_;
    other.ctx_ = nullptr;
    other.has_key_ = false;
    other.n_ = 0;
  }
  return *this;
}

// EVP_CIPHER_CTX_free wipes the expanded key held in the context.
CipherState::~CipherState() { EVP_CIPHER_CTX_free(ctx_); }

void CipherState::initialize_key(std::span<const std::uint8_t, KEYLEN> key) {
  k_ = Secret<KEYLEN>(key);
  n_ = 0;
  // A context that has the cipher already only takes the new key.
  const EVP_CIPHER* cipher = nullptr;
  if (ctx_ == nullptr) {
    ctx_ = EVP_CIPHER_CTX_new();
    cipher = detail::chacha20_poly1305();
  }
  // Carrying on without the key would send plaintext: a state that cannot
  // be keyed is a fatal failure.
  if (ctx_ == nullptr || EVP_CipherInit_ex2(ctx_, cipher, k_.data(), nullptr, 1, nullptr) != 1) {
    panic("failed to set up chacha20-poly1305");
  }
  has_key_ = true;
}

Result<void> CipherState::crypt(bool encrypt, std::uint64_t n, std::span<const std::uint8_t> ad,
                                std::span<const std::uint8_t> in, std::uint8_t* out,
                                std::uint8_t* tag) {
  // Section 5.1: 32 bits of zeros, then the nonce as 64 bits little-endian.
  std::array<std::uint8_t, 12> iv{};
  for (int i = 0; i < 8; ++i) iv[4 + i] = static_cast<std::uint8_t>(n >> (8 * i));
  if (in.size() > INT_MAX || ad.size() > INT_MAX) return Error::msg("message too long");

  int len = 0;
  if (EVP_CipherInit_ex2(ctx_, nullptr, nullptr, iv.data(), encrypt ? 1 : 0, nullptr) != 1) {
    return Error::msg("cipher failure");
  }
  if (!encrypt && EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, TAGLEN, tag) != 1) {
    return Error::msg("cipher failure");
  }
  if (!ad.empty() &&
      EVP_CipherUpdate(ctx_, nullptr, &len, ad.data(), static_cast<int>(ad.size())) != 1) {
    return Error::msg("cipher failure");
  }
  if (!in.empty() &&
      EVP_CipherUpdate(ctx_, out, &len, in.data(), static_cast<int>(in.size())) != 1) {
    return Error::msg("cipher failure");
  }
  std::uint8_t none[1];
  if (EVP_CipherFinal_ex(ctx_, in.empty() ? none : out + in.size(), &len) != 1) {
    return Error::msg("decryption failed");
  }
  if (encrypt && EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, TAGLEN, tag) != 1) {
    return Error::msg("cipher failure");
  }
  return {};
}

Result<std::size_t> CipherState::encrypt_with_ad(std::span<const std::uint8_t> ad,
                                                 std::span<const std::uint8_t> plaintext,
                                                 std::span<std::uint8_t> out) {
  if (!has_key_) {
    if (out.size() < plaintext.size()) return Error::msg("buffer too small");
    // memmove, because input and output may be the same buffer or overlap.
    if (!plaintext.empty()) std::memmove(out.data(), plaintext.data(), plaintext.size());
    return plaintext.size();
  }
  // The tag follows the ciphertext directly: 100 bytes of plaintext need 116 bytes of output.
  if (out.size() < plaintext.size() + TAGLEN) return Error::msg("buffer too small");
  // MAX_NONCE is kept for rekey, so the last message nonce is MAX_NONCE - 1. Stopping here also
  // keeps the counter from wrapping and repeating a nonce under the same key.
  if (n_ == MAX_NONCE) return Error::msg("nonce exhausted");
  TARN_CHECK(crypt(true, n_, ad, plaintext, out.data(), out.data() + plaintext.size()));
  ++n_;
  return plaintext.size() + TAGLEN;
}

Result<std::size_t> CipherState::decrypt_with_ad(std::span<const std::uint8_t> ad,
                                                 std::span<const std::uint8_t> ciphertext,
                                                 std::span<std::uint8_t> out) {
  if (!has_key_) {
    if (out.size() < ciphertext.size()) return Error::msg("buffer too small");
    if (!ciphertext.empty()) std::memmove(out.data(), ciphertext.data(), ciphertext.size());
    return ciphertext.size();
  }
  // Also keeps the subtraction below from wrapping around.
  if (ciphertext.size() < TAGLEN) return Error::msg("decryption failed");
  std::size_t len = ciphertext.size() - TAGLEN;
  if (out.size() < len) return Error::msg("buffer too small");
  if (n_ == MAX_NONCE) return Error::msg("nonce exhausted");
  // Copied first: decrypting in place must not depend on the tag's bytes
  // staying where they are.
  std::array<std::uint8_t, TAGLEN> tag;
  std::memcpy(tag.data(), ciphertext.data() + len, TAGLEN);
  auto done = crypt(false, n_, ad, ciphertext.first(len), out.data(), tag.data());
  if (!done) {
    // These bytes failed authentication and must not reach the caller. When decrypting in place,
    // this erases the ciphertext too.
    if (len > 0) OPENSSL_cleanse(out.data(), len);
    return std::move(done).error();
  }
  // Reached on success alone, so a rejected message leaves the counter where the next genuine one
  // expects it.
  ++n_;
  return len;
}

Result<void> CipherState::rekey() {
  if (!has_key_) return Error::msg("no key");
  std::array<std::uint8_t, KEYLEN + TAGLEN> block{};
  std::array<std::uint8_t, KEYLEN> zeros{};
  // The new key is the encryption of 32 zero bytes under the current key at the reserved nonce;
  // the 16 tag bytes after it are dropped.
  TARN_CHECK(crypt(true, MAX_NONCE, {}, zeros, block.data(), block.data() + KEYLEN));
  Secret<KEYLEN> next(std::span<const std::uint8_t, KEYLEN>(block.data(), KEYLEN));
  OPENSSL_cleanse(block.data(), block.size());
  // initialize_key sets the counter to zero, so it is saved and put back. Both ends have to rekey
  // at the same point in the message sequence to stay in step.
  std::uint64_t n = n_;
  initialize_key(next.span());
  n_ = n;
  return {};
}

}  // namespace tarn::tunnel::noise
