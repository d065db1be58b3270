// tarn on Linux and macOS: the XDG folders, systemd or launchd, and the
// hints for Finder, GNOME, davfs2 and rclone.
#include "os.hpp"

#include "tarn/base/platform/program.hpp"
#include "tarn/client/service.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include <cstdlib>

namespace tarn::client {

namespace fs = std::filesystem;

namespace {
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}
}  // namespace

Result<fs::path> profile_dir_from_env() { return profile_dir(env("XDG_CONFIG_HOME"), env("HOME")); }

fs::path gateway_state_dir(const fs::path& profile_dir) {
  return runtime_dir(env("XDG_RUNTIME_DIR"), profile_dir);
}

Result<std::unique_ptr<ServiceManager>> system_services() {
  ServicePaths paths;
  paths.tarn = platform::own_program_path();
  if (paths.tarn.empty())
    return Error::msg("cannot find the tarn program's own path", ErrorKind::NotFound);
  auto home = env("HOME");
  paths.config_home = env("XDG_CONFIG_HOME");
  if (paths.config_home && !paths.config_home->starts_with('/')) paths.config_home.reset();
#ifdef __APPLE__
  if (!home) return Error::msg("HOME is not set", ErrorKind::NotFound);
  paths.unit_dir = fs::path(*home) / "Library" / "LaunchAgents";
  paths.log_dir = fs::path(*home) / "Library" / "Logs";
  return launchd_agents(
      std::move(paths), [](const auto& argv) { return run_program(argv); }, ::getuid());
#else
  if (paths.config_home) {
    paths.unit_dir = fs::path(*paths.config_home) / "systemd" / "user";
  } else if (home) {
    paths.unit_dir = fs::path(*home) / ".config" / "systemd" / "user";
  } else {
    return Error::msg("cannot find the configuration folder: set HOME or XDG_CONFIG_HOME",
                      ErrorKind::NotFound);
  }
  return systemd_services(std::move(paths), [](const auto& argv) { return run_program(argv); });
#endif
}

std::string connect_hints(const std::string& url, const Profile& profile) {
  std::string out;
  out += fmt::format("  Finder    Go > Connect to Server..., then {}\n", url);
  out += fmt::format("  Windows   net use T: {}\n", url);
  // GNOME's gvfs and KDE's KIO name WebDAV by schemes of their own.
  auto host = url.substr(url.find("://") + 3);
  out += fmt::format("  GNOME     Files > Other Locations > Connect to Server: dav://{}\n", host);
  out += fmt::format("  KDE       in Dolphin's address bar: webdav://{}\n", host);
  out += fmt::format("  davfs2    sudo mkdir -p /mnt/{0} && sudo mount -t davfs {1} /mnt/{0}\n",
                     profile.name, url);
  out += "            (it asks for a user name and a password: press Enter at both)\n";
  // The owncloud vendor makes rclone send and read modification times.
  out += fmt::format("  rclone    rclone lsd :webdav: --webdav-url {} --webdav-vendor owncloud\n",
                     url);
  out += fmt::format("  browser   {}\n", url);
  return out;
}

}  // namespace tarn::client
