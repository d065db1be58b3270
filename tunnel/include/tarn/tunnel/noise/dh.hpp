// X25519 (RFC 7748) as the Noise DH functions (section 4.1), held by
// libcrypto.
//
// A handshake costs four scalar multiplications (one to make the ephemeral
// public key, three agreements); everything around them is kept small:
// key objects are made once per local key, the agreement context of a
// local key is reused for all its agreements, and peers' public keys are
// loaded into one key object per thread instead of a new one each time.
#pragma once

#include "tarn/base/result.hpp"
#include "tarn/tunnel/noise/keys.hpp"
#include "tarn/tunnel/noise/params.hpp"

#include <openssl/types.h>

#include <array>
#include <cstdint>
#include <memory>
#include <span>

namespace tarn::tunnel::noise {

// A static private key loaded once and shared by any number of handshakes,
// on any threads: loading a key costs about as much as a fifth of a
// handshake. Copies share the key.
class StaticKey {
 public:
  // As DhKey::from_private and DhKey::from_keypair.
  static Result<StaticKey> from_private(std::span<const std::uint8_t> private_key);
  static Result<StaticKey> from_keypair(std::span<const std::uint8_t> private_key,
                                        std::span<const std::uint8_t> public_key);

  std::span<const std::uint8_t, DHLEN> public_key() const { return public_; }

 private:
  friend class DhKey;
  StaticKey(EVP_PKEY* pkey, std::span<const std::uint8_t, DHLEN> public_key);
  std::shared_ptr<EVP_PKEY> pkey_;
  std::array<std::uint8_t, DHLEN> public_{};
};

// A private key with its public key.
class DhKey {
 public:
  // Takes a 32-byte private key; libcrypto clamps it when it is used.
  // Computing the public key costs one scalar multiplication. Fails with
  // "invalid private key length" for any other length.
  static Result<DhKey> from_private(std::span<const std::uint8_t> private_key);
  // Takes the public key as given instead of computing it: no scalar
  // multiplication. A public key that does not belong to the private key
  // makes every handshake that uses this key fail. Fails with "invalid
  // private key length" or "invalid public key length".
  static Result<DhKey> from_keypair(std::span<const std::uint8_t> private_key,
                                    std::span<const std::uint8_t> public_key);
  // A fresh key from the platform's cryptographic random source.
  static Result<DhKey> generate();
  // A handle on a shared static key, with an agreement context of its own.
  static DhKey from_static(const StaticKey& key);

  DhKey(DhKey&& other) noexcept;
  DhKey& operator=(DhKey&& other) noexcept;
  DhKey(const DhKey&) = delete;
  DhKey& operator=(const DhKey&) = delete;
  ~DhKey();

  std::span<const std::uint8_t, DHLEN> public_key() const { return public_; }

  // DH(private key, remote public key). A result of all zeros (the remote
  // key is a point of small order) is refused with "invalid remote public
  // key", as RFC 7748 section 6.1 allows and Noise section 12.1 suggests.
  // Not for concurrent use: the key keeps its agreement context.
  Result<Secret<DHLEN>> dh(std::span<const std::uint8_t, DHLEN> remote);

 private:
  friend class StaticKey;
  DhKey(EVP_PKEY* pkey, std::span<const std::uint8_t, DHLEN> public_key);
  EVP_PKEY* pkey_ = nullptr;
  EVP_PKEY_CTX* derive_ = nullptr;
  std::array<std::uint8_t, DHLEN> public_{};
};

}  // namespace tarn::tunnel::noise
