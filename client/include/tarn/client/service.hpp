// `tarn connect` in the background: a systemd user service on Linux, a
// launchd agent on macOS, and the state file through which a running
// gateway tells `tarn status` how its device is.
#pragma once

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

// ---- the service manager ----

// What a program said: its exit status (or -1 when it could not be run)
// and its output.
struct ProgramOutput {
  int status = -1;
  std::string out, err;
};
// Runs a program found in PATH with its arguments, to its end or for at
// most `limit` (then killed).
using ProgramRunner = std::function<ProgramOutput(const std::vector<std::string>& argv)>;
ProgramOutput run_program(const std::vector<std::string>& argv,
                          std::chrono::milliseconds limit = std::chrono::seconds(30));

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
  std::filesystem::path tarn;      // the program, absolute
  std::filesystem::path unit_dir;  // systemd: ~/.config/systemd/user; launchd: ~/Library/LaunchAgents
  std::filesystem::path log_dir;   // launchd: ~/Library/Logs
  std::optional<std::string> config_home;
};

std::unique_ptr<ServiceManager> systemd_services(ServicePaths paths, ProgramRunner run);
std::unique_ptr<ServiceManager> launchd_agents(ServicePaths paths, ProgramRunner run, unsigned uid);
// The manager of this system, with the paths from the environment.
Result<std::unique_ptr<ServiceManager>> system_services();

// ---- a running gateway's state ----

// Where running gateways keep their state files: $XDG_RUNTIME_DIR/tarn, or
// a "run" folder beside the profiles.
std::filesystem::path runtime_dir(const std::optional<std::string>& xdg_runtime_dir,
                                  const std::filesystem::path& profile_dir);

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
  StateFile(StateFile&& other) noexcept;
  StateFile& operator=(StateFile&&) = delete;
  ~StateFile();
  void publish(const GatewayState& state);

 private:
  StateFile(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::filesystem::path path_;
};

// What the running gateway of `profile` last published; nothing when none
// runs.
std::optional<GatewayState> read_gateway_state(const std::filesystem::path& dir,
                                               std::string_view profile);

}  // namespace tarn::client
