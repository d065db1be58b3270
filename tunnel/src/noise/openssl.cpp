#include "openssl.hpp"

#include "tarn/base/panic.hpp"

namespace tarn::tunnel::noise::detail {

const EVP_MD* sha256() {
  static const EVP_MD* md = [] {
    EVP_MD* m = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    if (m == nullptr) panic("libcrypto offers no SHA256");
    return m;
  }();
  return md;
}

const EVP_CIPHER* chacha20_poly1305() {
  static const EVP_CIPHER* cipher = [] {
    EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
    if (c == nullptr) panic("libcrypto offers no ChaCha20-Poly1305");
    return c;
  }();
  return cipher;
}

}  // namespace tarn::tunnel::noise::detail
