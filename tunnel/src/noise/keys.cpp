#include "tarn/tunnel/noise/keys.hpp"

#include "tarn/base/platform/random.hpp"
#include "tarn/tunnel/noise/dh.hpp"

#include <openssl/crypto.h>

namespace tarn::tunnel::noise {

void wipe(std::span<std::uint8_t> bytes) {
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

Keypair::Keypair(std::vector<std::uint8_t> private_key_, std::vector<std::uint8_t> public_key_)
    : private_key(std::move(private_key_)), public_key(std::move(public_key_)) {}

Keypair& Keypair::operator=(const Keypair& other) {
  if (&other == this) return *this;
  wipe(private_key);
  private_key = other.private_key;
  public_key = other.public_key;
  return *this;
}

Keypair& Keypair::operator=(Keypair&& other) noexcept {
  if (&other == this) return *this;
  wipe(private_key);
  private_key = std::move(other.private_key);
  public_key = std::move(other.public_key);
  return *this;
}

Keypair::~Keypair() { wipe(private_key); }

Result<Keypair> generate_keypair(const NoiseParams&) {
  // The only DH function we parse is 25519 (see parse_params).
  Secret<DHLEN> secret;
  TARN_CHECK(platform::random_bytes(secret.span()));
  TARN_TRY(DhKey key, DhKey::from_private(secret.span()));
  auto pub = key.public_key();
  return Keypair(std::vector<std::uint8_t>(secret.data(), secret.data() + DHLEN),
                 std::vector<std::uint8_t>(pub.begin(), pub.end()));
}

Result<std::array<std::uint8_t, DHLEN>> public_key_of(std::span<const std::uint8_t> private_key) {
  TARN_TRY(DhKey key, DhKey::from_private(private_key));
  std::array<std::uint8_t, DHLEN> out;
  std::copy(key.public_key().begin(), key.public_key().end(), out.begin());
  return out;
}

}  // namespace tarn::tunnel::noise
