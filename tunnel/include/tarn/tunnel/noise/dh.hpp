// X25519 (RFC 7748) as the Noise DH functions (section 4.1): a private key
// held by libcrypto together with its public key.
#pragma once

#include "tarn/base/result.hpp"
#include "tarn/tunnel/noise/keys.hpp"
#include "tarn/tunnel/noise/params.hpp"

#include <openssl/types.h>

#include <array>
#include <cstdint>
#include <span>

namespace tarn::tunnel::noise {

class DhKey {
 public:
  // Takes a 32-byte private key; libcrypto clamps it when it is used.
  // Computing the public key costs one scalar multiplication. Fails with
  // "invalid private key length" for any other length.
  static Result<DhKey> from_private(std::span<const std::uint8_t> private_key);
  // A fresh key from the platform's cryptographic random source.
  static Result<DhKey> generate();

  DhKey(DhKey&& other) noexcept;
  DhKey& operator=(DhKey&& other) noexcept;
  DhKey(const DhKey&) = delete;
  DhKey& operator=(const DhKey&) = delete;
  ~DhKey();

  std::span<const std::uint8_t, DHLEN> public_key() const { return public_; }

  // DH(private key, remote public key). A result of all zeros (the remote
  // key is a point of small order) is refused with "invalid remote public
  // key", as RFC 7748 section 6.1 allows and Noise section 12.1 suggests.
  Result<Secret<DHLEN>> dh(std::span<const std::uint8_t, DHLEN> remote_public) const;

 private:
  DhKey(EVP_PKEY* pkey, const std::array<std::uint8_t, DHLEN>& public_key)
      : pkey_(pkey), public_(public_key) {}
  EVP_PKEY* pkey_ = nullptr;
  std::array<std::uint8_t, DHLEN> public_{};
};

}  // namespace tarn::tunnel::noise
