// This computer's identity: one static X25519 keypair per user, used for
// every tunnel, so that a device can tell this computer from any other.
// Devices remember the public key when they pair with it (the pairing code
// commits to it, see tunnel/pairing_proof.hpp) and refuse tunnels made
// with a key they do not know.
//
// The keypair lives beside the device profiles, as kIdentityFile in the
// profile folder (0700): the key file record's JSON text,
// {"p":"<public key>","s":"<private key>"}, mode 0600. It is made at first
// use and never replaced by tarn: a new key would unpair this computer from
// every device at once, so a damaged file is an error that says so.
#pragma once

#include "tarn/base/result.hpp"
#include "tarn/tunnel/noise/keys.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>

namespace tarn::client {

inline constexpr std::string_view kIdentityFile = "identity.key";

// Why the identity file cannot be used; beside the outermost text of the
// errors below, so that commands can say what to do (identity_hint).
enum class IdentityErrc {
  damaged = 1,  // it does not hold a usable keypair
  exposed,      // others may read or change it
};
const std::error_category& identity_category();
inline std::error_code make_error_code(IdentityErrc e) {
  return {static_cast<int>(e), identity_category()};
}

// What to do about an error of read_identity or load_or_create_identity;
// empty for errors without an IdentityErrc.
std::string identity_hint(const Error& error);

struct Identity {
  tunnel::noise::Keypair keys;
  std::filesystem::path path;  // where it is kept

  std::span<const std::uint8_t> public_key() const { return keys.public_key; }
  std::span<const std::uint8_t> private_key() const { return keys.private_key; }
  // "SHA256:..." as the daemon logs it when it pairs (tunnel::key_fingerprint).
  std::string fingerprint() const;
};

// The identity kept in `profile_dir`; nothing when none was made yet.
// Errors: a file that cannot be read; EXPOSED, one that others may read or
// change (mode beyond 0600: a key others know lets them pass for this
// computer); DAMAGED, one that does not hold a usable keypair. None of them
// makes tarn replace the file.
Result<std::optional<Identity>> read_identity(const std::filesystem::path& profile_dir);

// The identity kept in `profile_dir`, made now (and the folder with mode
// 0700) when there is none. Two processes that make one at the same moment
// end with the same one: the file is written under another name and linked
// into place only when no other is there.
Result<Identity> load_or_create_identity(const std::filesystem::path& profile_dir);

}  // namespace tarn::client

template <>
struct std::is_error_code_enum<tarn::client::IdentityErrc> : std::true_type {};
