// What ties a pairing code to the computer that showed it, and how a
// computer's key is shown to people.
//
// The pairing code's 32 bytes go from the computer to the device through
// the QR code and come back in the device's answer; the companion app
// passes them on without reading them. They hold a nonce and a commitment
// to the computer's static public key:
//
//   code[0..16)  nonce: 16 random bytes of 7 bits each
//   code[16..32) SHA-256("tarn pairing code v1" || nonce || computer key),
//                its first 16 bytes, each cut to 7 bits
//
// Seven bits a byte keeps each byte one MessagePack byte, so the code's text
// stays on one terminal line and its QR code fits an 80x24 terminal. The
// commitment has 112 bits: a stranger who reads the code (it travels in
// clear in the answer datagram) cannot make a key that matches it. The
// daemon remembers the codes it was handed for a few minutes and pairs the
// first tunnel whose initiator key matches one.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace tarn::tunnel {

inline constexpr std::size_t PAIRING_NONCE_SIZE = 16;
inline constexpr std::size_t PAIRING_CODE_SIZE = 32;

using PairingNonce = std::array<std::uint8_t, PAIRING_NONCE_SIZE>;
using PairingCodeBytes = std::array<std::uint8_t, PAIRING_CODE_SIZE>;

// The code for `nonce` and `computer_key`. Only the low 7 bits of each
// nonce byte are used (the rest are cleared in the code).
PairingCodeBytes commit_pairing_code(const PairingNonce& nonce,
                                     std::span<const std::uint8_t> computer_key);

// Whether `code` commits to `computer_key` (in constant time).
bool pairing_code_commits_to(std::span<const std::uint8_t, PAIRING_CODE_SIZE> code,
                             std::span<const std::uint8_t> computer_key);

// A short text that names a static public key for people: "SHA256:" and
// the first 12 bytes of its SHA-256 as unpadded URL-safe base64 (16
// characters), in the way ssh shows host keys. Both the daemon's log and
// `tarn status` show it, so a user can match the two.
std::string key_fingerprint(std::span<const std::uint8_t> key);

}  // namespace tarn::tunnel
