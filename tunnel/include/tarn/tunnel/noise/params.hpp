// Noise protocol names and the parameters parsed from them
// (Noise Protocol Framework, revision 34, sections 7 and 8).
#pragma once

#include "tarn/base/result.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tarn::tunnel::noise {

// The sizes of the one suite we implement: X25519, ChaCha20-Poly1305, SHA-256.
inline constexpr std::size_t DHLEN = 32;
inline constexpr std::size_t HASHLEN = 32;
inline constexpr std::size_t TAGLEN = 16;
inline constexpr std::size_t KEYLEN = 32;
// Every Noise message, handshake or transport, is at most this long
// (section 3).
inline constexpr std::size_t MAX_MESSAGE_LEN = 65535;

enum class Token : std::uint8_t { E, S, EE, ES, SE, SS };

// A short list of tokens: one pre-message or one message of a pattern.
struct TokenList {
  std::array<Token, 6> tokens{};
  std::uint8_t count = 0;

  const Token* begin() const { return tokens.data(); }
  const Token* end() const { return tokens.data() + count; }
  bool contains(Token t) const;
};

// A handshake pattern (section 7): the pre-messages of both sides and the
// messages, which alternate starting with the initiator.
struct HandshakePattern {
  std::string_view name;
  TokenList initiator_pre;
  TokenList responder_pre;
  std::array<TokenList, 3> messages{};
  std::uint8_t message_count = 0;
};

// The fundamental one-way and interactive patterns (sections 7.4, 7.5).
// Returns nullptr for a name not in the table.
const HandshakePattern* find_pattern(std::string_view name);

enum class DhChoice : std::uint8_t { Curve25519 };
enum class CipherChoice : std::uint8_t { ChaChaPoly };
enum class HashChoice : std::uint8_t { Sha256 };

// The parsed form of a protocol name such as
// "Noise_XK_25519_ChaChaPoly_SHA256". A plain value: copies are independent.
struct NoiseParams {
  std::string name;
  const HandshakePattern* pattern = nullptr;
  DhChoice dh = DhChoice::Curve25519;
  CipherChoice cipher = CipherChoice::ChaChaPoly;
  HashChoice hash = HashChoice::Sha256;
};

// Parses a protocol name. Fails with "invalid protocol name" when the name
// does not have the five underscore-separated parts, "unknown handshake
// pattern" for a pattern outside the table or with modifiers (psk,
// fallback), and "unsupported dh function", "unsupported cipher" or
// "unsupported hash function" for primitives other than 25519, ChaChaPoly
// and SHA256.
Result<NoiseParams> parse_params(std::string_view name);

}  // namespace tarn::tunnel::noise
