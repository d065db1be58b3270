#include "tarn/client/profile.hpp"

#include "tarn/base/file.hpp"
#include "tarn/base/platform/files.hpp"
#include "tarn/base/text.hpp"
#include "tarn/tunnel/noise/params.hpp"

#include <fmt/format.h>
#include <toml++/toml.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

namespace tarn::client {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSuffix = ".toml";
// Characters of a name: what a person reads at a glance.
constexpr std::size_t kMaxName = 64;
// Profiles are a few short lines; anything much larger is not one.
constexpr std::size_t kMaxProfileBytes = 64 * 1024;
// The key of the gateway's port in a profile, beside the device's four.
constexpr const char* kGatewayPortKey = "gateway_port";
// The most names tried for a second device of the same name (name-2 ...).
constexpr int kMaxNameSuffix = 999;

bool ascii_name_char(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

// Non-ASCII characters that may stand in a name: letters and signs of every
// script, but not the C1 controls, spaces, invisible formatting (zero-width
// marks, direction overrides that make a name read differently from what
// it is), private use or noncharacters.
bool other_name_char(char32_t c) {
  if (c < 0xA1 || c == 0xAD) return false;  // controls, no-break space, soft hyphen
  if (c == 0x1680 || c == 0x180E) return false;
  if (c >= 0x2000 && c <= 0x200F) return false;
  if (c >= 0x2028 && c <= 0x202F) return false;
  if (c >= 0x205F && c <= 0x206F) return false;
  if (c == 0x3000 || c == 0xFEFF) return false;
  if (c >= 0xE000 && c <= 0xF8FF) return false;
  if (c >= 0xFFF0 && c <= 0xFFFF) return false;
  // The mask catches the last two code points of every plane: 0x1FFFE and 0x1FFFF both give
  // 0xFFFE.
  if ((c & 0xFFFE) == 0xFFFE || (c >= 0xFDD0 && c <= 0xFDEF)) return false;
  if (c >= 0xF0000) return false;  // private use planes
  return true;
}

bool name_char(char32_t c) { return c < 0x80 ? ascii_name_char(c) : other_name_char(c); }

// The next character of `text` (well-formed UTF-8: no overlong forms, no
// surrogates, nothing above U+10FFFF) and its length; nothing for a byte
// that does not start one.
std::optional<std::pair<char32_t, std::size_t>> next_char(std::string_view text) {
  // Starts at 0, so what next_code_point leaves in it is the length of the character.
  std::size_t n = 0;
  auto c = next_code_point(text, n);
  if (!c) return std::nullopt;
  return std::pair{*c, n};
}

// The first `chars` characters of a valid name, at most `bytes` bytes.
std::string cut_name(std::string_view name, std::size_t chars, std::size_t bytes) {
  // Counts whole characters, so a multi-byte one is never split. Either limit can stop it first:
  // "ééé" with 5 bytes allowed keeps two characters, as the third would end at byte 6.
  std::size_t end = 0;
  for (std::size_t i = 0; i < chars && end < name.size(); ++i) {
    auto c = next_char(name.substr(end));
    if (!c || end + c->second > bytes) break;
    end += c->second;
  }
  return std::string(name.substr(0, end));
}

}  // namespace

Result<void> make_profile_dir(const fs::path& dir) { return platform::make_private_directory(dir); }

Result<fs::path> profile_dir(const std::optional<std::string>& xdg_config_home,
                             const std::optional<std::string>& home) {
  // A relative XDG_CONFIG_HOME is invalid and ignored (XDG Base Directory
  // Specification, "Environment variables").
  if (xdg_config_home && !xdg_config_home->empty() && xdg_config_home->front() == '/') {
    return fs::path(*xdg_config_home) / "tarn";
  }
  // An empty or relative HOME counts as unset, like XDG_CONFIG_HOME above.
  if (home && !home->empty() && home->front() == '/') return fs::path(*home) / ".config" / "tarn";
  return Error::msg("cannot find the configuration folder: set HOME or XDG_CONFIG_HOME",
                    ErrorKind::NotFound);
}

bool is_valid_profile_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxProfileNameBytes) return false;
  // A leading dot would hide the file or allow "..", and a leading dash would read as an option on
  // the command line.
  if (name.front() == '.' || name.front() == '-') return false;
  std::size_t chars = 0;
  while (!name.empty()) {
    auto c = next_char(name);
    // Bytes were limited above, characters are limited here: the 65th fails the name.
    if (!c || !name_char(c->first) || ++chars > kMaxName) return false;
    name.remove_prefix(c->second);
  }
  return true;
}

// Makes a valid name out of any host name. "my phone (2).local" loses ".local", each run of unfit
// characters becomes one "-", giving "my-phone-2-", and the last "-" is cut off: "my-phone-2".
std::string profile_name_for_host(std::string_view hostname) {
  if (hostname.ends_with(".local")) hostname.remove_suffix(6);
  std::string out;
  std::size_t chars = 0;
  bool replaced = false;  // the last character was replaced by "-"
  while (!hostname.empty() && chars < kMaxName) {
    auto c = next_char(hostname);
    // A byte that starts no character is skipped alone, so the loop moves on even through
    // malformed text.
    std::size_t len = c ? c->second : 1;
    // A character too long for the bytes left is replaced like an unfit one. A "-" pushed when the
    // bytes are used up can only be the last character, and the trimming below takes it off again.
    if (c && name_char(c->first) && out.size() + len <= kMaxProfileNameBytes) {
      out.append(hostname.substr(0, len));
      replaced = false;
      ++chars;
    } else if (!replaced) {
      // Runs of replaced characters become one "-".
      out.push_back('-');
      replaced = true;
      ++chars;
    }
    hostname.remove_prefix(len);
  }
  std::size_t lead = out.find_first_not_of(".-");
  // A valid name starts with neither character. If nothing else is left, everything is erased and
  // "device" is used.
  out.erase(0, lead == std::string::npos ? out.size() : lead);
  while (!out.empty() && out.back() == '-') out.pop_back();
  return out.empty() ? "device" : out;
}

Result<void> check_connection(const config::ConnectionConfig& connection) {
  boost::system::error_code ec;
  boost::asio::ip::make_address(connection.ip, ec);
  if (ec)
    return Error::msg(fmt::format("ip '{}' is not an IP address", connection.ip),
                      ErrorKind::InvalidData);
  if (connection.port == 0)
    return Error::msg("port 0 cannot be connected to", ErrorKind::InvalidData);
  auto key = config::Base64::decode(connection.pubkey);
  if (!key) return std::move(key).error().context("pubkey is not base64 text");
  if (key->size() != tunnel::noise::DHLEN) {
    return Error::msg(fmt::format("pubkey holds {} bytes, a public key has {}", key->size(),
                                  tunnel::noise::DHLEN),
                      ErrorKind::InvalidData);
  }
  return ok();
}

config::Bytes public_key_of(const config::ConnectionConfig& connection) {
  auto key = config::Base64::decode(connection.pubkey);
  // Gives empty bytes for text that is not base64, which cannot happen once check_connection has
  // passed the connection.
  return key ? std::move(key).value() : config::Bytes{};
}

fs::path ProfileStore::path_of(std::string_view name) const {
  return dir_ / utf8_path(std::string(name) + std::string(kSuffix));
}

Result<std::vector<ListedProfile>> ProfileStore::list() const {
  std::vector<ListedProfile> out;
  std::error_code ec;
  // No folder yet means no devices, which is not an error.
  if (!fs::exists(dir_, ec)) return out;
  fs::directory_iterator it(dir_, ec);
  if (ec) return Error::io(ec).context(fmt::format("failed to read {}", dir_.string()));
  for (const auto& entry : it) {
    auto file = entry.path().filename().string();
    // Also passes over the temporary files of save(), whose names have six more characters after
    // ".toml".
    if (!file.ends_with(kSuffix)) continue;
    auto name = file.substr(0, file.size() - kSuffix.size());
    if (!is_valid_profile_name(name)) continue;
    auto profile = load(name);
    if (profile) {
      out.push_back({name, std::move(profile->connection), profile->gateway_port});
    } else {
      // A broken profile stays in the list with its error in place of a connection, so it can be
      // shown and still counts as a device.
      out.push_back({name, std::move(profile).error(), std::nullopt});
    }
  }
  // A directory is read in no fixed order; sorting keeps the output the same from run to run.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return out;
}

Result<Profile> ProfileStore::load(std::string_view name) const {
  auto path = path_of(name);
  auto text = read_file(path, kMaxProfileBytes);
  if (!text) {
    auto kind = text.error().kind();
    return std::move(text).error().context(kind == ErrorKind::NotFound
                                               ? fmt::format("no device named '{}'", name)
                                               : fmt::format("failed to read {}", path.string()));
  }
  auto connection = config::ConnectionConfig::from_toml(*text);
  if (!connection) {
    return std::move(connection)
        .error()
        .context(fmt::format("{} is not a device profile", path.string()));
  }
  auto usable = check_connection(*connection);
  if (!usable) {
    return std::move(usable).error().context(
        fmt::format("{} is not a usable device profile", path.string()));
  }
  Profile profile{std::string(name), std::move(connection).value(), std::nullopt};
  // The text parsed above, so this parse succeeds.
  try {
    auto table = toml::parse(*text);
    if (auto port = table[kGatewayPortKey].value<std::int64_t>()) {
      if (*port < 1 || *port > 0xffff) {
        return Error::msg(fmt::format("{} is out of range: {}", kGatewayPortKey, *port),
                          ErrorKind::InvalidData)
            .context(fmt::format("{} is not a usable device profile", path.string()));
      }
      profile.gateway_port = static_cast<std::uint16_t>(*port);
    }
  } catch (const toml::parse_error&) {
  }
  return profile;
}

Result<Profile> ProfileStore::load_only() const {
  TARN_TRY(auto all, list());
  if (all.empty()) {
    return Error::msg("no device is paired yet: pair one with 'tarn pair' (or 'tarn import')",
                      ErrorKind::NotFound);
  }
  // Broken profiles count too, so one good and one broken file still ask for a name.
  if (all.size() > 1) {
    std::string names;
    for (const auto& p : all) names += (names.empty() ? "" : ", ") + p.name;
    return Error::msg(fmt::format("{} devices are paired ({}): name one, as in 'tarn connect {}'",
                                  all.size(), names, all.front().name),
                      ErrorKind::InvalidInput);
  }
  // Loads the file once more because the list entry may hold an error; this returns either that
  // error or the full profile.
  return load(all.front().name);
}

Result<void> ProfileStore::save(const Profile& profile) const {
  if (!is_valid_profile_name(profile.name)) {
    return Error::msg(fmt::format("'{}' is not a usable device name", profile.name),
                      ErrorKind::InvalidInput);
  }
  TARN_TRY(auto body, profile.connection.to_toml());
  std::string text = "# tarn device profile: where the device is and its public key\n" + body;
  if (profile.gateway_port) {
    text += fmt::format("# where tarn connect serves its files: http://127.0.0.1:{}/\n{} = {}\n",
                        *profile.gateway_port, kGatewayPortKey, *profile.gateway_port);
  }
  TARN_CHECK(make_profile_dir(dir_));
  // Written whole, readable by the user alone.
  return platform::replace_file(path_of(profile.name), text, platform::Access::Owner);
}

Result<void> ProfileStore::rename(std::string_view from, std::string_view to) const {
  if (!is_valid_profile_name(to)) {
    return Error::msg(fmt::format("'{}' is not a usable device name", to), ErrorKind::InvalidInput);
  }
  auto source = path_of(from);
  auto target = path_of(to);
  // Never over another profile, so two devices never end up under one
  // name.
  auto moved = platform::rename_no_replace(source, target);
  if (!moved) {
    auto err = std::move(moved).error();
    if (err.kind() == ErrorKind::NotFound)
      return std::move(err).context(fmt::format("no device named '{}'", from));
    if (err.kind() == ErrorKind::AlreadyExists) {
      return std::move(err).context(fmt::format("there is a device named '{}' already", to));
    }
    return std::move(err).context(fmt::format("failed to rename {}", source.string()));
  }
  return ok();
}

Result<std::string> ProfileStore::free_name(std::string_view wanted,
                                            std::string_view pubkey) const {
  for (int n = 1; n <= kMaxNameSuffix; ++n) {
    std::string suffix = n == 1 ? std::string() : fmt::format("-{}", n);
    std::string name =
        cut_name(wanted, kMaxName - suffix.size(), kMaxProfileNameBytes - suffix.size()) + suffix;
    auto existing = load(name);
    if (!existing) {
      if (existing.error().kind() == ErrorKind::NotFound) return name;
      continue;  // a broken file holds the name; leave it for the person to look at
    }
    if (existing->connection.pubkey == pubkey) return name;
  }
  return Error::msg(fmt::format("too many devices named '{}'", wanted), ErrorKind::AlreadyExists);
}

// Returns the lowest port from kFirstGatewayPort up that no other profile holds. It looks at
// profiles only, not at whether some program is listening there.
Result<std::uint16_t> ProfileStore::free_port(std::string_view name) const {
  TARN_TRY(auto all, list());
  std::vector<std::uint16_t> taken;
  for (const auto& p : all) {
    // The device's own port does not count as taken, so it may be handed back. Profiles that
    // failed to load have no port and hold none.
    if (p.name != name && p.gateway_port) taken.push_back(*p.gateway_port);
  }
  // Wider than a port on purpose: a 16-bit counter would wrap from 0xffff to 0 and the loop would
  // not end.
  for (std::uint32_t port = kFirstGatewayPort; port <= 0xffff; ++port) {
    if (std::find(taken.begin(), taken.end(), port) == taken.end()) return std::uint16_t(port);
  }
  return Error::msg("every port is held by a device profile", ErrorKind::AddrInUse);
}

Result<void> ProfileStore::remove(std::string_view name) const {
  auto path = path_of(name);
  std::error_code ec;
  if (!fs::remove(path, ec)) {
    if (!ec)
      return Error::of_kind(ErrorKind::NotFound).context(fmt::format("no device named '{}'", name));
    return Error::io(ec).context(fmt::format("failed to remove {}", path.string()));
  }
  return ok();
}

}  // namespace tarn::client
