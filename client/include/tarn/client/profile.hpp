// Device profiles: one file per paired device, holding what `tarn connect`
// needs to reach it (address, port, host name, public key).
//
// A profile is the device's `ConnectionConfig` text (the same four keys that
// "generate-config" writes, so an exported configuration is a valid
// profile), stored as NAME.toml in the profile folder with mode 0600.
#pragma once

#include "tarn/base/result.hpp"
#include "tarn/config/pairing.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarn::client {

struct Profile {
  std::string name;
  config::ConnectionConfig connection;
};

// The folder of the profiles, by the XDG base directory rules:
// $XDG_CONFIG_HOME/tarn when that is set to an absolute path, otherwise
// $HOME/.config/tarn. Fails when neither gives an absolute path.
Result<std::filesystem::path> profile_dir(const std::optional<std::string>& xdg_config_home,
                                          const std::optional<std::string>& home);
// The same from this process's environment.
Result<std::filesystem::path> profile_dir_from_env();

// A profile name is 1 to 64 of the characters A-Z a-z 0-9 "." "_" "-", not
// starting with "." or "-": a plain file name on every system.
bool is_valid_profile_name(std::string_view name);
// The default name for a device: its host name without a ".local" ending,
// every other character replaced by "-", cut to 64; "device" when nothing
// usable is left. The host name comes from the device, so this also keeps
// it from naming a path.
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

 private:
  std::filesystem::path dir_;
};

}  // namespace tarn::client
