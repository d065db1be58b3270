// Device profiles: one file per paired device, holding what `tarn connect`
// needs to reach it (address, port, host name, public key) and the port its
// WebDAV folder is served on here.
//
// A profile is the device's `ConnectionConfig` text (the same four keys that
// "generate-config" writes, so an exported configuration is a valid
// profile) and a `gateway_port` line, stored as NAME.toml in the profile
// folder with mode 0600.
#pragma once

#include "tarn/base/result.hpp"
#include "tarn/config/pairing.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarn::client {

// The port of the first device's WebDAV folder on this computer (the port
// that carries the WebDAV RFC's number, rarely taken by anything else); each
// further device gets the next one no other profile holds.
inline constexpr std::uint16_t kFirstGatewayPort = 4918;

struct Profile {
  std::string name;
  config::ConnectionConfig connection;
  // Where `tarn connect` serves this device, chosen once so that its URL
  // (bookmarks, fstab lines, rclone remotes) stays the same; nothing until
  // then.
  std::optional<std::uint16_t> gateway_port = std::nullopt;
};

// The folder of the profiles, by the XDG base directory rules:
// $XDG_CONFIG_HOME/tarn when that is set to an absolute path, otherwise
// $HOME/.config/tarn. Fails when neither gives an absolute path.
Result<std::filesystem::path> profile_dir(const std::optional<std::string>& xdg_config_home,
                                          const std::optional<std::string>& home);
// The same from this process's environment.
Result<std::filesystem::path> profile_dir_from_env();
// Makes the profile folder (mode 0700) and the folders above it, unless it
// is there.
Result<void> make_profile_dir(const std::filesystem::path& dir);

// A profile name is 1 to 64 characters (at most kMaxProfileNameBytes bytes
// of UTF-8): ASCII letters, digits, "." "_" "-" and non-ASCII letters (any
// character from U+00A0 on but spaces, invisible formatting marks and
// noncharacters), not starting with "." or "-": a plain file name on every
// system, and one that looks like what it is.
inline constexpr std::size_t kMaxProfileNameBytes = 192;
bool is_valid_profile_name(std::string_view name);
// The default name for a device: its host name without a ".local" ending,
// every other character (and text that is not UTF-8) replaced by "-", cut
// to 64 characters; "device" when nothing usable is left. The host name
// comes from the device, so this also keeps it from naming a path.
std::string profile_name_for_host(std::string_view hostname);

// Checks that a connection configuration can be used to connect: an IP
// address, a port other than 0, a public key of the tunnel's key length.
// Errors say which field is wrong.
Result<void> check_connection(const config::ConnectionConfig& connection);
// The public key's bytes (after check_connection succeeded).
config::Bytes public_key_of(const config::ConnectionConfig& connection);

// One file of the folder, read or not.
struct ListedProfile {
  std::string name;
  Result<config::ConnectionConfig> connection;
  std::optional<std::uint16_t> gateway_port;
};

class ProfileStore {
 public:
  explicit ProfileStore(std::filesystem::path dir) : dir_(std::move(dir)) {}

  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path path_of(std::string_view name) const;

  // Every profile file, sorted by name. A missing folder is an empty list;
  // a file that cannot be read or parsed is listed with its error.
  Result<std::vector<ListedProfile>> list() const;
  // Errors: NotFound when there is no such profile; otherwise the file
  // cannot be read or is not a usable configuration.
  Result<Profile> load(std::string_view name) const;
  // The one profile there is; an error naming them when there are several,
  // NotFound when there is none.
  Result<Profile> load_only() const;
  // Writes the profile (replacing one of the same name) atomically, mode
  // 0600, creating the folder with mode 0700.
  Result<void> save(const Profile& profile) const;
  // NotFound when there is no such profile.
  Result<void> remove(std::string_view name) const;
  // Renames a profile. Errors: NotFound, AlreadyExists when `to` is taken,
  // InvalidInput for a name that is not valid.
  Result<void> rename(std::string_view from, std::string_view to) const;

  // A name for the device with public key `pubkey`: `wanted` when no
  // profile has it or it is that device's own, else the first free one of
  // wanted-2, wanted-3, ...
  Result<std::string> free_name(std::string_view wanted, std::string_view pubkey) const;
  // The lowest port from kFirstGatewayPort that no profile but `name`
  // holds.
  Result<std::uint16_t> free_port(std::string_view name) const;

 private:
  std::filesystem::path dir_;
};

}  // namespace tarn::client
