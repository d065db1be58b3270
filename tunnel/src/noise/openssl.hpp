// Algorithm handles fetched from libcrypto once per process.
//
// OpenSSL 3 looks an algorithm up in its provider tables on every "implicit
// fetch" (EVP_sha256() passed to an init call), which costs more than
// hashing a handshake message; explicitly fetched handles skip that. They
// are immutable and shared by every thread.
#pragma once

#include <openssl/evp.h>

namespace tarn::tunnel::noise::detail {

const EVP_MD* sha256();
const EVP_CIPHER* chacha20_poly1305();

}  // namespace tarn::tunnel::noise::detail
