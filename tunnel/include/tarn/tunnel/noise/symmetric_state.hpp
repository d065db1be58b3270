// SymmetricState (Noise section 5.2) with SHA-256 and HKDF over HMAC-SHA-256.
#pragma once

#include "tarn/base/result.hpp"
#include "tarn/tunnel/noise/cipher_state.hpp"
#include "tarn/tunnel/noise/keys.hpp"
#include "tarn/tunnel/noise/params.hpp"

#include <openssl/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>

namespace tarn::tunnel::noise {

class SymmetricState {
 public:
  // InitializeSymmetric(protocol_name).
  explicit SymmetricState(std::string_view protocol_name);
  SymmetricState(SymmetricState&& other) noexcept;
  SymmetricState& operator=(SymmetricState&& other) noexcept;
  SymmetricState(const SymmetricState&) = delete;
  SymmetricState& operator=(const SymmetricState&) = delete;
  ~SymmetricState();

  void mix_key(std::span<const std::uint8_t> input_key_material);
  void mix_hash(std::span<const std::uint8_t> data);
  void mix_key_and_hash(std::span<const std::uint8_t> input_key_material);

  bool has_key() const { return cipher_.has_key(); }
  std::span<const std::uint8_t, HASHLEN> handshake_hash() const { return h_; }

  // EncryptAndHash and DecryptAndHash; buffer rules as in CipherState, and
  // decryption may run in place.
  Result<std::size_t> encrypt_and_hash(std::span<const std::uint8_t> plaintext,
                                       std::span<std::uint8_t> out);
  Result<std::size_t> decrypt_and_hash(std::span<const std::uint8_t> ciphertext,
                                       std::span<std::uint8_t> out);

  // Split(): the cipher states for initiator-to-responder and
  // responder-to-initiator traffic, in that order. The chaining key is
  // wiped.
  std::pair<CipherState, CipherState> split();

 private:
  void hash(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b,
            std::span<std::uint8_t, HASHLEN> out);
  void hmac(std::span<const std::uint8_t> key, std::span<const std::uint8_t> a,
            std::span<const std::uint8_t> b, std::span<std::uint8_t, HASHLEN> out);
  // HKDF (section 4.3) with two or three outputs; `out3` may be null.
  void hkdf(std::span<const std::uint8_t> input_key_material, Secret<HASHLEN>& out1,
            Secret<HASHLEN>& out2, Secret<HASHLEN>* out3);

  EVP_MD_CTX* md_ctx_ = nullptr;
  Secret<HASHLEN> ck_;
  std::array<std::uint8_t, HASHLEN> h_{};
  CipherState cipher_;
};

}  // namespace tarn::tunnel::noise
