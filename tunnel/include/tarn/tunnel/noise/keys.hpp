// Key material: byte arrays that are wiped when dropped, and static keypairs.
#pragma once

#include "tarn/base/result.hpp"
#include "tarn/tunnel/noise/params.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tarn::tunnel::noise {

// Overwrites `bytes` in a way the compiler does not optimise away.
void wipe(std::span<std::uint8_t> bytes);

// A fixed-size secret (a key, a chaining key, a Diffie-Hellman result). Its
// bytes are wiped when it is destroyed or moved from.
template <std::size_t N>
class Secret {
 public:
  Secret() { bytes_.fill(0); }
  explicit Secret(std::span<const std::uint8_t, N> from) {
    for (std::size_t i = 0; i < N; ++i) bytes_[i] = from[i];
  }
  Secret(const Secret& other) : bytes_(other.bytes_) {}
  Secret& operator=(const Secret& other) {
    bytes_ = other.bytes_;
    return *this;
  }
  Secret(Secret&& other) noexcept : bytes_(other.bytes_) { other.clear(); }
  Secret& operator=(Secret&& other) noexcept {
    bytes_ = other.bytes_;
    if (&other != this) other.clear();
    return *this;
  }
  ~Secret() { clear(); }

  void clear() { wipe(bytes_); }
  std::uint8_t* data() { return bytes_.data(); }
  const std::uint8_t* data() const { return bytes_.data(); }
  static constexpr std::size_t size() { return N; }
  std::span<std::uint8_t, N> span() { return bytes_; }
  std::span<const std::uint8_t, N> span() const { return bytes_; }
  std::uint8_t& operator[](std::size_t i) { return bytes_[i]; }
  std::uint8_t operator[](std::size_t i) const { return bytes_[i]; }

 private:
  std::array<std::uint8_t, N> bytes_;
};

// A static keypair as the key store keeps it: raw bytes, DHLEN each for
// 25519. The private key is wiped when the keypair is dropped.
struct Keypair {
  Keypair() = default;
  Keypair(std::vector<std::uint8_t> private_key, std::vector<std::uint8_t> public_key);
  Keypair(const Keypair&) = default;
  Keypair& operator=(const Keypair& other);
  Keypair(Keypair&&) noexcept = default;
  Keypair& operator=(Keypair&& other) noexcept;
  ~Keypair();

  std::vector<std::uint8_t> private_key;
  std::vector<std::uint8_t> public_key;
};

// A new keypair for the parameters' Diffie-Hellman function, drawn from the
// platform's cryptographic random source.
Result<Keypair> generate_keypair(const NoiseParams& params);

// The public key that belongs to `private_key`. Fails with "invalid private
// key length" for a key that is not DHLEN bytes.
Result<std::array<std::uint8_t, DHLEN>> public_key_of(std::span<const std::uint8_t> private_key);

}  // namespace tarn::tunnel::noise
