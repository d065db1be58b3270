#include "tarn/client/profile.hpp"

#include "tarn/base/file.hpp"
#include "tarn/tunnel/noise/params.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

namespace tarn::client {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSuffix = ".toml";
constexpr std::size_t kMaxName = 64;
// Profiles are four short lines; anything much larger is not one.
constexpr std::size_t kMaxProfileBytes = 64 * 1024;

bool name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         c == '.' || c == '_' || c == '-';
}

Error os_error(std::string what) { return Error::last_os_error().context(std::move(what)); }

// Writes all of `text` to `fd`.
Result<void> write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::last_os_error();
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return ok();
}

Result<void> ensure_dir(const fs::path& dir) {
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return ok();
  fs::create_directories(dir.parent_path(), ec);
  if (ec) return Error::io(ec).context(fmt::format("failed to create {}", dir.parent_path().string()));
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return os_error(fmt::format("failed to create {}", dir.string()));
  }
  return ok();
}

}  // namespace

Result<fs::path> profile_dir(const std::optional<std::string>& xdg_config_home,
                             const std::optional<std::string>& home) {
  // A relative XDG_CONFIG_HOME is invalid and ignored (XDG Base Directory
  // Specification, "Environment variables").
  if (xdg_config_home && !xdg_config_home->empty() && xdg_config_home->front() == '/') {
    return fs::path(*xdg_config_home) / "tarn";
  }
  if (home && !home->empty() && home->front() == '/') return fs::path(*home) / ".config" / "tarn";
  return Error::msg("cannot find the configuration folder: set HOME or XDG_CONFIG_HOME",
                    ErrorKind::NotFound);
}

Result<fs::path> profile_dir_from_env() {
  auto get = [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
  return profile_dir(get("XDG_CONFIG_HOME"), get("HOME"));
}

bool is_valid_profile_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxName) return false;
  if (name.front() == '.' || name.front() == '-') return false;
  return std::all_of(name.begin(), name.end(), name_char);
}

std::string profile_name_for_host(std::string_view hostname) {
  if (hostname.ends_with(".local")) hostname.remove_suffix(6);
  std::string out;
  for (char c : hostname) {
    char mapped = name_char(c) ? c : '-';
    // Runs of replaced characters become one "-".
    if (mapped == '-' && !out.empty() && out.back() == '-' && !name_char(c)) continue;
    out.push_back(mapped);
  }
  while (!out.empty() && (out.front() == '.' || out.front() == '-')) out.erase(out.begin());
  if (out.size() > kMaxName) out.resize(kMaxName);
  while (!out.empty() && out.back() == '-') out.pop_back();
  return out.empty() ? "device" : out;
}

Result<void> check_connection(const config::ConnectionConfig& connection) {
  boost::system::error_code ec;
  boost::asio::ip::make_address(connection.ip, ec);
  if (ec) return Error::msg(fmt::format("ip '{}' is not an IP address", connection.ip), ErrorKind::InvalidData);
  if (connection.port == 0) return Error::msg("port 0 cannot be connected to", ErrorKind::InvalidData);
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
  return key ? std::move(key).value() : config::Bytes{};
}

fs::path ProfileStore::path_of(std::string_view name) const {
  return dir_ / (std::string(name) + std::string(kSuffix));
}

Result<std::vector<ListedProfile>> ProfileStore::list() const {
  std::vector<ListedProfile> out;
  std::error_code ec;
  if (!fs::exists(dir_, ec)) return out;
  fs::directory_iterator it(dir_, ec);
  if (ec) return Error::io(ec).context(fmt::format("failed to read {}", dir_.string()));
  for (const auto& entry : it) {
    auto file = entry.path().filename().string();
    if (!file.ends_with(kSuffix)) continue;
    auto name = file.substr(0, file.size() - kSuffix.size());
    if (!is_valid_profile_name(name)) continue;
    auto profile = load(name);
    if (profile) {
      out.push_back({name, std::move(profile->connection)});
    } else {
      out.push_back({name, std::move(profile).error()});
    }
  }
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
    return std::move(connection).error().context(fmt::format("{} is not a device profile", path.string()));
  }
  auto usable = check_connection(*connection);
  if (!usable) {
    return std::move(usable).error().context(fmt::format("{} is not a usable device profile", path.string()));
  }
  return Profile{std::string(name), std::move(connection).value()};
}

Result<Profile> ProfileStore::load_only() const {
  TARN_TRY(auto all, list());
  if (all.empty()) {
    return Error::msg("no device is paired yet: pair one with 'tarn pair' (or 'tarn import')",
                      ErrorKind::NotFound);
  }
  if (all.size() > 1) {
    std::string names;
    for (const auto& p : all) names += (names.empty() ? "" : ", ") + p.name;
    return Error::msg(fmt::format("{} devices are paired ({}): name one, as in 'tarn connect {}'",
                                  all.size(), names, all.front().name),
                      ErrorKind::InvalidInput);
  }
  return load(all.front().name);
}

Result<void> ProfileStore::save(const Profile& profile) const {
  if (!is_valid_profile_name(profile.name)) {
    return Error::msg(fmt::format("'{}' is not a usable device name", profile.name), ErrorKind::InvalidInput);
  }
  TARN_TRY(auto body, profile.connection.to_toml());
  std::string text = "# tarn device profile: where the device is and its public key\n" + body;
  TARN_CHECK(ensure_dir(dir_));
  auto target = path_of(profile.name);
  std::string temp = target.string() + ".XXXXXX";
  int fd = ::mkstemp(temp.data());  // mode 0600
  if (fd < 0) return os_error(fmt::format("failed to create a file in {}", dir_.string()));
  auto written = write_all(fd, text);
  if (written && ::fsync(fd) != 0) written = Error::last_os_error();
  ::close(fd);
  if (written && ::rename(temp.c_str(), target.c_str()) != 0) written = Error::last_os_error();
  if (!written) {
    ::unlink(temp.c_str());
    return std::move(written).error().context(fmt::format("failed to write {}", target.string()));
  }
  return ok();
}

Result<void> ProfileStore::remove(std::string_view name) const {
  auto path = path_of(name);
  if (::unlink(path.c_str()) != 0) {
    auto err = Error::last_os_error();
    if (err.kind() == ErrorKind::NotFound) {
      return std::move(err).context(fmt::format("no device named '{}'", name));
    }
    return std::move(err).context(fmt::format("failed to remove {}", path.string()));
  }
  return ok();
}

}  // namespace tarn::client
