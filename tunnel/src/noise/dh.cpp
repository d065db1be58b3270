#include "tarn/tunnel/noise/dh.hpp"

#include "tarn/base/platform/process.hpp"
#include "tarn/base/platform/random.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <memory>

namespace tarn::tunnel::noise {

namespace {

struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};

// Key objects cost more to make than to use: making one looks the key type
// up in libcrypto's provider tables. Each thread keeps a context for
// making them and one object for peers' public keys, whose key is replaced
// before each agreement. Neither ever holds private key material.
struct Scratch {
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> loader;
  std::unique_ptr<EVP_PKEY, PkeyFree> peer;
};

Scratch& scratch() {
  if constexpr (platform::kThreadLocalDestructorsRun) {
    thread_local Scratch s;
    return s;
  } else {
    // Two small objects per thread that agrees keys, kept to the end.
    thread_local Scratch* s = new Scratch;
    return *s;
  }
}

EVP_PKEY* load(int selection, std::span<const std::uint8_t> private_key,
               std::span<const std::uint8_t> public_key) {
  auto& ctx = scratch().loader;
  if (!ctx) {
    ctx.reset(EVP_PKEY_CTX_new_from_name(nullptr, "X25519", nullptr));
    if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1) {
      ctx.reset();
      return nullptr;
    }
  }
  OSSL_PARAM params[3];
  std::size_t n = 0;
  if (!private_key.empty()) {
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PRIV_KEY,
                                                    const_cast<std::uint8_t*>(private_key.data()),
                                                    private_key.size());
  }
  if (!public_key.empty()) {
    params[n++] = OSSL_PARAM_construct_octet_string(
        OSSL_PKEY_PARAM_PUB_KEY, const_cast<std::uint8_t*>(public_key.data()), public_key.size());
  }
  params[n] = OSSL_PARAM_construct_end();
  EVP_PKEY* pkey = nullptr;
  if (EVP_PKEY_fromdata(ctx.get(), &pkey, selection, params) != 1) return nullptr;
  return pkey;
}

// The thread's peer key object, holding `public_key`.
EVP_PKEY* peer_key(std::span<const std::uint8_t, DHLEN> public_key) {
  // The result is borrowed: the caller must not free it, and the next call on this thread replaces
  // its key. If the first load fails, the slot stays empty and the next call tries again.
  auto& peer = scratch().peer;
  if (!peer) {
    peer.reset(load(EVP_PKEY_PUBLIC_KEY, {}, public_key));
    return peer.get();
  }
  if (EVP_PKEY_set1_encoded_public_key(peer.get(), public_key.data(), public_key.size()) != 1) {
    return nullptr;
  }
  return peer.get();
}

}  // namespace

// Takes over the caller's reference to `pkey`; the destructor releases it.
DhKey::DhKey(EVP_PKEY* pkey, std::span<const std::uint8_t, DHLEN> public_key) : pkey_(pkey) {
  std::copy(public_key.begin(), public_key.end(), public_.begin());
}

Result<DhKey> DhKey::from_private(std::span<const std::uint8_t> private_key) {
  if (private_key.size() != DHLEN) return Error::msg("invalid private key length");
  EVP_PKEY* pkey = load(EVP_PKEY_KEYPAIR, private_key, {});
  if (pkey == nullptr) return Error::msg("failed to load private key");
  std::array<std::uint8_t, DHLEN> pub;
  // Holds the buffer's capacity going in and the number of bytes written coming out.
  std::size_t len = pub.size();
  if (EVP_PKEY_get_raw_public_key(pkey, pub.data(), &len) != 1 || len != DHLEN) {
    // No DhKey owns the object yet, so this path has to free it by hand.
    EVP_PKEY_free(pkey);
    return Error::msg("failed to derive public key");
  }
  return DhKey(pkey, pub);
}

Result<DhKey> DhKey::from_keypair(std::span<const std::uint8_t> private_key,
                                  std::span<const std::uint8_t> public_key) {
  if (private_key.size() != DHLEN) return Error::msg("invalid private key length");
  if (public_key.size() != DHLEN) return Error::msg("invalid public key length");
  // The public half is taken from the caller and not derived, so the two halves must belong
  // together.
  EVP_PKEY* pkey = load(EVP_PKEY_KEYPAIR, private_key, public_key);
  if (pkey == nullptr) return Error::msg("failed to load private key");
  return DhKey(pkey, public_key.first<DHLEN>());
}

StaticKey::StaticKey(EVP_PKEY* pkey, std::span<const std::uint8_t, DHLEN> public_key)
    : pkey_(pkey, EVP_PKEY_free) {
  std::copy(public_key.begin(), public_key.end(), public_.begin());
}

Result<StaticKey> StaticKey::from_private(std::span<const std::uint8_t> private_key) {
  TARN_TRY(DhKey key, DhKey::from_private(private_key));
  StaticKey out(key.pkey_, key.public_key());
  // The StaticKey now owns the reference. Without this, the destructor of `key` would free the
  // object it still points to.
  key.pkey_ = nullptr;
  return out;
}

Result<StaticKey> StaticKey::from_keypair(std::span<const std::uint8_t> private_key,
                                          std::span<const std::uint8_t> public_key) {
  TARN_TRY(DhKey key, DhKey::from_keypair(private_key, public_key));
  StaticKey out(key.pkey_, key.public_key());
  // Gives up the reference in the same way as from_private.
  key.pkey_ = nullptr;
  return out;
}

// The key object is only read from here on: libcrypto allows that from
// several threads at once.
DhKey DhKey::from_static(const StaticKey& key) {
  // The DhKey made below drops one reference when it is destroyed, so it needs one of its own
  // beside the StaticKey's.
  EVP_PKEY_up_ref(key.pkey_.get());
  return DhKey(key.pkey_.get(), key.public_key());
}

Result<DhKey> DhKey::generate() {
  Secret<DHLEN> secret;
  // Any 32 bytes will do as an X25519 private key, since the algorithm fixes the special bits
  // itself; no retry loop is needed.
  TARN_CHECK(platform::random_bytes(secret.span()));
  return from_private(secret.span());
}

// Both pointers are cleared in the source so that its destructor frees nothing. The public bytes
// are copied and stay readable there.
DhKey::DhKey(DhKey&& other) noexcept
    : pkey_(other.pkey_), derive_(other.derive_), public_(other.public_) {
  other.pkey_ = nullptr;
  other.derive_ = nullptr;
}

DhKey& DhKey::operator=(DhKey&& other) noexcept {
  // A self-move would otherwise free the key and keep a dangling pointer to it.
  if (&other != this) {
    EVP_PKEY_CTX_free(derive_);
    EVP_PKEY_free(pkey_);
    pkey_ = other.pkey_;
    derive_ = other.derive_;
    public_ = other.public_;
    other.pkey_ = nullptr;
    other.derive_ = nullptr;
  }
  return *this;
}

// libcrypto wipes the private key when the last reference goes.
DhKey::~DhKey() {
  EVP_PKEY_CTX_free(derive_);
  EVP_PKEY_free(pkey_);
}

Result<Secret<DHLEN>> DhKey::dh(std::span<const std::uint8_t, DHLEN> remote) {
  // The derive context is tied to this private key and kept, so later agreements just set another
  // peer.
  if (derive_ == nullptr) {
    derive_ = EVP_PKEY_CTX_new_from_pkey(nullptr, pkey_, nullptr);
    if (derive_ == nullptr || EVP_PKEY_derive_init(derive_) != 1) {
      EVP_PKEY_CTX_free(derive_);
      // Back to null, so the next call sets up again and the destructor doesn't free the context
      // twice.
      derive_ = nullptr;
      return Error::msg("failed to set up key agreement");
    }
  }
  EVP_PKEY* peer = peer_key(remote);
  Secret<DHLEN> out;
  std::size_t len = out.size();
  // libcrypto refuses an all-zero result itself (RFC 7748 section 6.1);
  // the check below keeps that promise whatever the library version.
  if (peer == nullptr || EVP_PKEY_derive_set_peer_ex(derive_, peer, 0) != 1 ||
      EVP_PKEY_derive(derive_, out.data(), &len) != 1 || len != DHLEN) {
    return Error::msg("invalid remote public key");
  }
  // ORs all the bytes together, which gives 0 just when each of them is 0. The loop has no early
  // exit, so its running time does not depend on the secret.
  std::uint8_t acc = 0;
  for (std::size_t i = 0; i < DHLEN; ++i) acc |= out[i];
  if (acc == 0) return Error::msg("invalid remote public key");
  return out;
}

}  // namespace tarn::tunnel::noise
