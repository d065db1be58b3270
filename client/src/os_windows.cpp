// tarn on Windows: profiles under %APPDATA%\tarn, running gateways' state
// under %LOCALAPPDATA%\tarn, the Task Scheduler for the background service,
// and the hints for Explorer (Windows' own WebDAV client) and the browser.
#include "os.hpp"

#include "tarn/base/platform/program.hpp"
#include "tarn/base/platform/user_folders.hpp"
#include "tarn/client/service.hpp"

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

Result<fs::path> profile_dir_from_env() {
  auto settings = platform::user_settings_folder();
  if (!settings) {
    return Error::msg("cannot find the application data folder (%APPDATA%)", ErrorKind::NotFound);
  }
  return *settings / "tarn";
}

fs::path gateway_state_dir(const fs::path& profile_dir) {
  auto state = platform::user_state_folder();
  return state ? *state / "tarn" : profile_dir / "run";
}

Result<std::unique_ptr<ServiceManager>> system_services() {
  ServicePaths paths;
  paths.tarn = platform::own_program_path();
  if (paths.tarn.empty())
    return Error::msg("cannot find the tarn program's own path", ErrorKind::NotFound);
  TARN_TRY(auto profiles, profile_dir_from_env());
  paths.unit_dir = profiles / "tasks";
  auto user = env("USERNAME");
  if (!user) return Error::msg("USERNAME is not set", ErrorKind::NotFound);
  auto domain = env("USERDOMAIN");
  return scheduled_tasks(
      std::move(paths), [](const auto& argv) { return run_program(argv); },
      domain ? *domain + "\\" + *user : *user);
}

std::string connect_hints(const std::string& url, const Profile&) {
  std::string out;
  out += fmt::format(
      "  Explorer  net use T: {}   (or This PC > Map network drive, with that address)\n", url);
  out +=
      "            Windows' WebDAV client copies files of up to 50 MB. To raise that, as\n"
      "            administrator: reg add "
      "HKLM\\SYSTEM\\CurrentControlSet\\Services\\WebClient\\Parameters\n"
      "            /v FileSizeLimitInBytes /t REG_DWORD /d 4294967295 /f, then net stop webclient\n"
      "            and net start webclient.\n";
  // The owncloud vendor makes rclone send and read modification times.
  out += fmt::format("  rclone    rclone lsd :webdav: --webdav-url {} --webdav-vendor owncloud\n",
                     url);
  out += fmt::format("  browser   {}\n", url);
  return out;
}

}  // namespace tarn::client
