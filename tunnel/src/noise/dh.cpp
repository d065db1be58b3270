#include "tarn/tunnel/noise/dh.hpp"

#include "tarn/base/platform/random.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <memory>

namespace tarn::tunnel::noise {

namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

}  // namespace

Result<DhKey> DhKey::from_private(std::span<const std::uint8_t> private_key) {
  if (private_key.size() != DHLEN) return Error::msg("invalid private key length");
  PkeyPtr pkey(EVP_PKEY_new_raw_private_key_ex(nullptr, "X25519", nullptr, private_key.data(),
                                               private_key.size()));
  if (!pkey) return Error::msg("failed to load private key");
  std::array<std::uint8_t, DHLEN> pub;
  std::size_t len = pub.size();
  if (EVP_PKEY_get_raw_public_key(pkey.get(), pub.data(), &len) != 1 || len != DHLEN) {
    return Error::msg("failed to derive public key");
  }
  return DhKey(pkey.release(), pub);
}

Result<DhKey> DhKey::generate() {
  Secret<DHLEN> secret;
  TARN_CHECK(platform::random_bytes(secret.span()));
  return from_private(secret.span());
}

DhKey::DhKey(DhKey&& other) noexcept : pkey_(other.pkey_), public_(other.public_) {
  other.pkey_ = nullptr;
}

DhKey& DhKey::operator=(DhKey&& other) noexcept {
  if (&other != this) {
    EVP_PKEY_free(pkey_);
    pkey_ = other.pkey_;
    public_ = other.public_;
    other.pkey_ = nullptr;
  }
  return *this;
}

// libcrypto wipes the private key when the last reference goes.
DhKey::~DhKey() { EVP_PKEY_free(pkey_); }

Result<Secret<DHLEN>> DhKey::dh(std::span<const std::uint8_t, DHLEN> remote_public) const {
  PkeyPtr peer(EVP_PKEY_new_raw_public_key_ex(nullptr, "X25519", nullptr, remote_public.data(),
                                              remote_public.size()));
  if (!peer) return Error::msg("invalid remote public key");
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey_, nullptr));
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1) {
    return Error::msg("failed to set up key agreement");
  }
  Secret<DHLEN> out;
  std::size_t len = out.size();
  // libcrypto refuses an all-zero result itself (RFC 7748 section 6.1);
  // the check below keeps that promise whatever the library version.
  if (EVP_PKEY_derive_set_peer_ex(ctx.get(), peer.get(), 0) != 1 ||
      EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1 || len != DHLEN) {
    return Error::msg("invalid remote public key");
  }
  std::uint8_t acc = 0;
  for (std::size_t i = 0; i < DHLEN; ++i) acc |= out[i];
  if (acc == 0) return Error::msg("invalid remote public key");
  return out;
}

}  // namespace tarn::tunnel::noise
