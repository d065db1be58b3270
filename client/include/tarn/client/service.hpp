// `tarn connect` in the background: a systemd user service on Linux, a
// launchd agent on macOS, a scheduled task on Windows, and the state file
// through which a running gateway tells `tarn status` how its device is.
#pragma once

#include "tarn/base/platform/files.hpp"
#include "tarn/base/platform/program.hpp"
#include "tarn/base/result.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarn::client {

// ---- systemd (Linux) ----

// The template unit every device's service is an instance of.
inline constexpr std::string_view kSystemdTemplate = "tarn-connect@.service";

// A profile name as a unit's instance name, escaped as systemd-escape does:
// every byte but ASCII letters, digits, ":", "_" and "." (and a "." in
// front) as "\xNN", so "iPhone-de-Zoé" is "iPhone\x2dde\x2dZo\xc3\xa9".
std::string systemd_escape(std::string_view name);
// "tarn-connect@ESCAPED.service".
std::string systemd_unit_name(std::string_view profile);
// The template unit: runs `tarn connect` for the instance's (unescaped)
// name, restarts it after a failure, takes its ends by SIGINT and SIGTERM
// as success. `config_home` is passed on when given, so that the service
// finds the same profiles as the command that installed it.
std::string systemd_unit_text(const std::filesystem::path& tarn,
                              const std::optional<std::string>& config_home);

// ---- launchd (macOS) ----

// "local.tarn.connect.NAME".
std::string launchd_label(std::string_view profile);
// The agent's property list (XML): runs `tarn connect NAME` at login and
// again after a failure, its output to `log`.
std::string launchd_plist(const std::filesystem::path& tarn, std::string_view profile,
                          const std::filesystem::path& log,
                          const std::optional<std::string>& config_home);

// ---- the Task Scheduler (Windows) ----

// "\tarn\connect NAME": the task's path in the scheduler's library.
std::string scheduled_task_name(std::string_view profile);
// The task's definition (Task Scheduler's XML, as text): runs `tarn
// connect NAME` at the logon of `user` (DOMAIN\user), as that user with
// the least privileges, for as long as it runs, one instance at a time,
// on battery too. (A task has no environment of its own: it finds the
// profiles where the user's logon session says, %APPDATA%.)
std::string scheduled_task_xml(const std::filesystem::path& tarn, std::string_view profile,
                               std::string_view user);
// The text as UTF-16LE with a byte order mark, the encoding schtasks reads
// task files in.
std::string utf16le_with_bom(std::string_view utf8);

// ---- the service manager ----

using platform::ProgramOutput;
using platform::run_program;
// Runs a program found in PATH with its arguments, to its end (tests pass
// stand-ins for the service managers' programs).
using ProgramRunner = std::function<ProgramOutput(const std::vector<std::string>& argv)>;

struct ServiceState {
  bool installed = false;  // the unit or agent file exists and names this device
  std::string state;       // "running", "stopped", "failed", ... or "" when unknown
};

class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  // Writes the service of `profile` and starts it now and at every login.
  // Returns the path of the file written.
  virtual Result<std::filesystem::path> install(std::string_view profile) = 0;
  // Stops the service and removes it. NotFound when it was not installed.
  virtual Result<void> remove(std::string_view profile) = 0;
  virtual ServiceState state(std::string_view profile) = 0;
  // What the person may do when install() failed half-way.
  virtual std::string help() const = 0;
};

struct ServicePaths {
  std::filesystem::path tarn;  // the program, absolute
  // systemd: ~/.config/systemd/user; launchd: ~/Library/LaunchAgents; the
  // Task Scheduler: the task files' folder (%APPDATA%\tarn\tasks).
  std::filesystem::path unit_dir;
  std::filesystem::path log_dir;  // launchd: ~/Library/Logs
  std::optional<std::string> config_home;
};

std::unique_ptr<ServiceManager> systemd_services(ServicePaths paths, ProgramRunner run);
std::unique_ptr<ServiceManager> launchd_agents(ServicePaths paths, ProgramRunner run, unsigned uid);
// `user` is DOMAIN\user, whose logon starts the task.
std::unique_ptr<ServiceManager> scheduled_tasks(ServicePaths paths, ProgramRunner run,
                                                std::string user);
// The manager of this system, with the paths from the environment.
Result<std::unique_ptr<ServiceManager>> system_services();

// ---- a running gateway's state ----

// Where running gateways keep their state files: $XDG_RUNTIME_DIR/tarn, or
// a "run" folder beside the profiles.
std::filesystem::path runtime_dir(const std::optional<std::string>& xdg_runtime_dir,
                                  const std::filesystem::path& profile_dir);
// The same for this system, from the environment: the above on POSIX
// systems, %LOCALAPPDATA%\tarn on Windows.
std::filesystem::path gateway_state_dir(const std::filesystem::path& profile_dir);

// The state a running gateway publishes while the device does not accept
// this computer.
inline constexpr std::string_view kStateNotPaired = "not paired";

struct GatewayState {
  long pid = 0;
  std::string state;  // "connected", "waiting", "reconnecting", kStateNotPaired
  std::string url;
};

// The state file of one profile's gateway, held (locked) for as long as the
// gateway runs: a second `tarn connect` of the same device is refused, and
// a file left by a gateway that was killed is seen as stale.
class StateFile {
 public:
  // AlreadyExists when another gateway holds it (its pid in the message).
  static Result<StateFile> claim(const std::filesystem::path& dir, std::string_view profile);
  StateFile(StateFile&& other) noexcept = default;
  StateFile& operator=(StateFile&&) = delete;
  void publish(const GatewayState& state);

 private:
  explicit StateFile(platform::HeldFile file) : file_(std::move(file)) {}
  platform::HeldFile file_;
};

// What the running gateway of `profile` last published; nothing when none
// runs.
std::optional<GatewayState> read_gateway_state(const std::filesystem::path& dir,
                                               std::string_view profile);

}  // namespace tarn::client
