#include "tarn/tunnel/noise/symmetric_state.hpp"

#include "openssl.hpp"

#include "tarn/base/panic.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>

namespace tarn::tunnel::noise {

namespace {
constexpr std::size_t BLOCKLEN = 64;  // SHA-256's block, for HMAC (RFC 2104)
}

SymmetricState::SymmetricState(std::string_view protocol_name) : md_ctx_(EVP_MD_CTX_new()) {
  if (md_ctx_ == nullptr) panic("out of memory");
  // Section 5.2: a name of up to HASHLEN bytes is h itself, zero-padded;
  // a longer one is hashed.
  auto name = std::span(reinterpret_cast<const std::uint8_t*>(protocol_name.data()),
                        protocol_name.size());
  if (name.size() <= HASHLEN) {
    std::copy(name.begin(), name.end(), h_.begin());
  } else {
    hash(name, {}, h_);
  }
  std::copy(h_.begin(), h_.end(), ck_.data());
}

SymmetricState::SymmetricState(SymmetricState&& other) noexcept
    : md_ctx_(other.md_ctx_),
      ck_(std::move(other.ck_)),
      h_(other.h_),
      cipher_(std::move(other.cipher_)) {
  other.md_ctx_ = nullptr;
}

SymmetricState& SymmetricState::operator=(SymmetricState&& other) noexcept {
  if (&other != this) {
    EVP_MD_CTX_free(md_ctx_);
    md_ctx_ = other.md_ctx_;
    ck_ = std::move(other.ck_);
    h_ = other.h_;
    cipher_ = std::move(other.cipher_);
    other.md_ctx_ = nullptr;
  }
  return *this;
}

SymmetricState::~SymmetricState() { EVP_MD_CTX_free(md_ctx_); }

void SymmetricState::hash(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b,
                          std::span<std::uint8_t, HASHLEN> out) {
  unsigned int len = 0;
  if (EVP_DigestInit_ex2(md_ctx_, detail::sha256(), nullptr) != 1 ||
      EVP_DigestUpdate(md_ctx_, a.data(), a.size()) != 1 ||
      EVP_DigestUpdate(md_ctx_, b.data(), b.size()) != 1 ||
      EVP_DigestFinal_ex(md_ctx_, out.data(), &len) != 1) {
    panic("sha256 failed");
  }
}

// HMAC-SHA-256 of a || b (RFC 2104). Our keys are at most HASHLEN bytes,
// shorter than the block, so they are only padded.
void SymmetricState::hmac(std::span<const std::uint8_t> key, std::span<const std::uint8_t> a,
                          std::span<const std::uint8_t> b, std::span<std::uint8_t, HASHLEN> out) {
  Secret<BLOCKLEN> pad;
  std::copy(key.begin(), key.end(), pad.data());
  for (std::size_t i = 0; i < BLOCKLEN; ++i) pad[i] ^= 0x36;
  Secret<HASHLEN> inner;
  unsigned int len = 0;
  bool ok = EVP_DigestInit_ex2(md_ctx_, detail::sha256(), nullptr) == 1 &&
            EVP_DigestUpdate(md_ctx_, pad.data(), BLOCKLEN) == 1 &&
            EVP_DigestUpdate(md_ctx_, a.data(), a.size()) == 1 &&
            EVP_DigestUpdate(md_ctx_, b.data(), b.size()) == 1 &&
            EVP_DigestFinal_ex(md_ctx_, inner.data(), &len) == 1;
  for (std::size_t i = 0; i < BLOCKLEN; ++i) pad[i] ^= 0x36 ^ 0x5c;
  ok = ok && EVP_DigestInit_ex2(md_ctx_, detail::sha256(), nullptr) == 1 &&
       EVP_DigestUpdate(md_ctx_, pad.data(), BLOCKLEN) == 1 &&
       EVP_DigestUpdate(md_ctx_, inner.data(), HASHLEN) == 1 &&
       EVP_DigestFinal_ex(md_ctx_, out.data(), &len) == 1;
  if (!ok) panic("hmac-sha256 failed");
}

void SymmetricState::hkdf(std::span<const std::uint8_t> input_key_material, Secret<HASHLEN>& out1,
                          Secret<HASHLEN>& out2, Secret<HASHLEN>* out3) {
  Secret<HASHLEN> temp_key;
  hmac(ck_.span(), input_key_material, {}, temp_key.span());
  static constexpr std::uint8_t one[] = {1}, two[] = {2}, three[] = {3};
  hmac(temp_key.span(), one, {}, out1.span());
  hmac(temp_key.span(), out1.span(), two, out2.span());
  if (out3 != nullptr) hmac(temp_key.span(), out2.span(), three, out3->span());
}

void SymmetricState::mix_key(std::span<const std::uint8_t> input_key_material) {
  Secret<HASHLEN> ck, temp_k;
  hkdf(input_key_material, ck, temp_k, nullptr);
  ck_ = ck;
  // HASHLEN is 32, KEYLEN: no truncation needed.
  cipher_.initialize_key(temp_k.span());
}

void SymmetricState::mix_hash(std::span<const std::uint8_t> data) { hash(h_, data, h_); }

void SymmetricState::mix_key_and_hash(std::span<const std::uint8_t> input_key_material) {
  Secret<HASHLEN> ck, temp_h, temp_k;
  hkdf(input_key_material, ck, temp_h, &temp_k);
  ck_ = ck;
  mix_hash(temp_h.span());
  cipher_.initialize_key(temp_k.span());
}

Result<std::size_t> SymmetricState::encrypt_and_hash(std::span<const std::uint8_t> plaintext,
                                                     std::span<std::uint8_t> out) {
  TARN_TRY(std::size_t len, cipher_.encrypt_with_ad(h_, plaintext, out));
  mix_hash(out.first(len));
  return len;
}

Result<std::size_t> SymmetricState::decrypt_and_hash(std::span<const std::uint8_t> ciphertext,
                                                     std::span<std::uint8_t> out) {
  // The next h covers the ciphertext, which in-place decryption overwrites,
  // so it is computed first and kept only if decryption succeeds.
  std::array<std::uint8_t, HASHLEN> next_h;
  hash(h_, ciphertext, next_h);
  TARN_TRY(std::size_t len, cipher_.decrypt_with_ad(h_, ciphertext, out));
  h_ = next_h;
  return len;
}

std::pair<CipherState, CipherState> SymmetricState::split() {
  Secret<HASHLEN> k1, k2;
  hkdf({}, k1, k2, nullptr);
  ck_.clear();
  std::pair<CipherState, CipherState> out;
  out.first.initialize_key(k1.span());
  out.second.initialize_key(k2.span());
  return out;
}

}  // namespace tarn::tunnel::noise
