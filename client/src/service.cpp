/*
 * Installs, removes and reports a background service per profile that runs the tarn program's
 * connect command, as a systemd user unit or a launchd agent, and keeps the state file through
 * which a running gateway is found. Both managers write a file from the text builders here and
 * then drive systemctl or launchctl through the ProgramRunner they were given, which
 * system_services() binds to run_program(). The state file rests on a lock: StateFile::claim()
 * takes it, publish() writes while it is held, and read_gateway_state() returns contents only
 * while somebody holds it.
 */
#include "tarn/client/service.hpp"

#include "tarn/base/fd.hpp"
#include "tarn/base/file.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __APPLE__
#include <mach-o/dyld.h>
#endif

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

extern char** environ;

namespace tarn::client {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A state file is a few short lines.
constexpr std::size_t kMaxStateBytes = 4096;

Error os_error(std::string what) { return Error::last_os_error().context(std::move(what)); }

// Writes `text` to `path` through a temporary file and a rename, mode 0644
// (unit files are read by the service manager, not secret).
Result<void> write_atomically(const fs::path& path, std::string_view text) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return Error::io(ec).context(fmt::format("failed to create {}", path.parent_path().string()));
  // The temporary file sits in the target's own directory, because rename() cannot cross file
  // systems. mkstemp() replaces the X's in place, so `temp` holds the real name afterwards.
  std::string temp = path.string() + ".XXXXXX";
  UniqueFd fd(::mkstemp(temp.data()));
  if (!fd) return os_error(fmt::format("failed to create a file in {}", path.parent_path().string()));
  // Holds the first failure. Later steps are skipped once it is set, and the temporary file is
  // then unlinked.
  Result<void> written;
  // mkstemp() creates the file with mode 0600, so the wider mode has to be set explicitly.
  if (::fchmod(fd.get(), 0644) != 0) written = Error::last_os_error();
  if (written) written = write_all(fd.get(), text);
  // The data is flushed before the rename, so that a crash does not leave the final name on a file
  // whose contents never reached the disk.
  if (written && ::fsync(fd.get()) != 0) written = Error::last_os_error();
  fd.reset();
  if (written && ::rename(temp.c_str(), path.c_str()) != 0) written = Error::last_os_error();
  if (!written) {
    ::unlink(temp.c_str());
    return std::move(written).error().context(fmt::format("failed to write {}", path.string()));
  }
  return ok();
}

// A value inside a systemd unit's double quotes: "\" and '"' escaped, "%"
// doubled (specifiers), nothing else changes.
std::string unit_quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '\\' || c == '"') out.push_back('\\');
    if (c == '%') out.push_back('%');
    out.push_back(c);
  }
  return out + "\"";
}

// Looks at each input character once, so the ampersands of the inserted entities are not escaped
// again.
std::string xml_escaped(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::string first_line(std::string_view s) {
  // Without a line break `end` is npos and substr() takes the whole text.
  auto end = s.find_first_of("\r\n");
  return std::string(s.substr(0, end));
}

// Builds the message from the command line and the first line the program said, taking standard
// error before standard output. A negative status stands for a program that gave no exit status of
// its own, such as one stopped at the time limit.
Error program_failed(const std::vector<std::string>& argv, const ProgramOutput& out) {
  std::string line;
  for (const auto& a : argv) line += (line.empty() ? "" : " ") + a;
  std::string why = out.status < 0 ? "could not be run" : fmt::format("exited with status {}", out.status);
  auto said = first_line(out.err.empty() ? out.out : out.err);
  return Error::msg(said.empty() ? why : fmt::format("{}: {}", why, said)).context(fmt::format("'{}' failed", line));
}

// All profiles share one template file, and each enabled profile is a link to it in
// default.target.wants. What is installed is read from the disk on each call, so the object holds
// no state that could go stale.
class SystemdServices final : public ServiceManager {
 public:
  SystemdServices(ServicePaths paths, ProgramRunner run) : paths_(std::move(paths)), run_(std::move(run)) {}

  Result<fs::path> install(std::string_view profile) override {
    auto unit = paths_.unit_dir / kSystemdTemplate;
    TARN_CHECK(write_atomically(unit, systemd_unit_text(paths_.tarn, paths_.config_home)));
    // systemd has to reread its unit files before it is asked to enable an instance of a template
    // that was just written.
    TARN_CHECK(systemctl({"daemon-reload"}));
    TARN_CHECK(systemctl({"enable", "--now", systemd_unit_name(profile)}));
    return unit;
  }

  Result<void> remove(std::string_view profile) override {
    auto name = systemd_unit_name(profile);
    if (!enabled_link(name)) {
      return Error::msg(fmt::format("no service is installed for '{}'", profile), ErrorKind::NotFound);
    }
    TARN_CHECK(systemctl({"disable", "--now", name}));
    // The template goes with the last device that used it.
    std::error_code ec;
    bool others = false;
    // The link of the profile being removed went with the disable above, so a match here belongs
    // to another profile, which still needs the template.
    for (const auto& entry : fs::directory_iterator(wants_dir(), ec)) {
      auto file = entry.path().filename().string();
      if (file.starts_with("tarn-connect@") && file.ends_with(".service")) others = true;
    }
    if (!others) {
      fs::remove(paths_.unit_dir / kSystemdTemplate, ec);
      (void)systemctl({"daemon-reload"});
    }
    return ok();
  }

  ServiceState state(std::string_view profile) override {
    auto name = systemd_unit_name(profile);
    ServiceState s;
    // A link without its template cannot start, so both must be there to count as installed.
    s.installed = enabled_link(name) && fs::exists(paths_.unit_dir / kSystemdTemplate);
    if (!s.installed) return s;
    // is-active prints its word but exits with a nonzero status for a unit that is not active, so
    // only a negative status is taken as a failure here.
    auto out = run_({"systemctl", "--user", "is-active", name});
    auto word = first_line(out.out);
    if (out.status < 0 || word.empty()) return s;
    // Other words of systemd, such as "failed" or "activating", are passed on unchanged.
    s.state = word == "active" ? "running" : word == "inactive" ? "stopped" : word;
    return s;
  }

  std::string help() const override {
    return fmt::format(
        "The service file is {}. It needs a systemd user session: log in graphically or with\n"
        "ssh, or keep one without a login with 'loginctl enable-linger'.",
        (paths_.unit_dir / kSystemdTemplate).string());
  }

 private:
  fs::path wants_dir() const { return paths_.unit_dir / "default.target.wants"; }
  bool enabled_link(const std::string& name) const {
    std::error_code ec;
    // exists() follows the link and says no when the template is gone. Asking is_symlink() first
    // lets remove() still find and disable such an instance.
    return fs::is_symlink(wants_dir() / name, ec) || fs::exists(wants_dir() / name, ec);
  }
  Result<void> systemctl(std::vector<std::string> args) {
    // The prefix goes into `args` itself, so that program_failed() shows the full command.
    args.insert(args.begin(), {"systemctl", "--user"});
    auto out = run_(args);
    if (out.status != 0) return program_failed(args, out);
    return ok();
  }

  ServicePaths paths_;
  ProgramRunner run_;
};

// Each profile has its own plist file, and the presence of that file is what counts as installed.
// Agents are addressed as domain, slash, label; for uid 501 the domain is gui/501.
class LaunchdAgents final : public ServiceManager {
 public:
  LaunchdAgents(ServicePaths paths, ProgramRunner run, unsigned uid)
      : paths_(std::move(paths)), run_(std::move(run)), domain_(fmt::format("gui/{}", uid)) {}

  Result<fs::path> install(std::string_view profile) override {
    auto file = plist_path(profile);
    auto log = paths_.log_dir / fmt::format("tarn-{}.log", profile);
    TARN_CHECK(write_atomically(file, launchd_plist(paths_.tarn, profile, log, paths_.config_home)));
    // A loaded agent of the same label is replaced.
    (void)run_({"launchctl", "bootout", domain_ + "/" + launchd_label(profile)});
    // launchctl refuses to bootstrap a label that is still loaded, hence the bootout first. Its
    // result is ignored because on a first install there is nothing to unload.
    std::vector<std::string> args{"launchctl", "bootstrap", domain_, file.string()};
    auto out = run_(args);
    if (out.status != 0) return program_failed(args, out);
    return file;
  }

  Result<void> remove(std::string_view profile) override {
    auto file = plist_path(profile);
    std::error_code ec;
    if (!fs::exists(file, ec)) {
      return Error::msg(fmt::format("no service is installed for '{}'", profile), ErrorKind::NotFound);
    }
    (void)run_({"launchctl", "bootout", domain_ + "/" + launchd_label(profile)});
    // remove() returns false without an error when the file is already gone, and that counts as
    // removed.
    if (!fs::remove(file, ec) && ec) return Error::io(ec).context(fmt::format("failed to remove {}", file.string()));
    return ok();
  }

  ServiceState state(std::string_view profile) override {
    ServiceState s;
    std::error_code ec;
    s.installed = fs::exists(plist_path(profile), ec);
    if (!s.installed) return s;
    auto out = run_({"launchctl", "print", domain_ + "/" + launchd_label(profile)});
    if (out.status < 0) return s;
    // The plist exists but launchd does not know the label, for instance after a bootout by hand.
    if (out.status != 0) {
      s.state = "not loaded";
    } else {
      s.state = out.out.find("state = running") != std::string::npos ? "running" : "stopped";
    }
    return s;
  }

  std::string help() const override {
    return fmt::format("The agent file is in {}.", paths_.unit_dir.string());
  }

 private:
  fs::path plist_path(std::string_view profile) const {
    return paths_.unit_dir / (launchd_label(profile) + ".plist");
  }

  ServicePaths paths_;
  ProgramRunner run_;
  std::string domain_;
};

// An empty variable counts as unset, so callers need to test only for a missing value.
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

}  // namespace

std::string systemd_escape(std::string_view name) {
  std::string out;
  for (std::size_t i = 0; i < name.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == ':' || c == '_' || (c == '.' && i > 0);
    if (plain) {
      out.push_back(char(c));
    } else {
      out += fmt::format("\\x{:02x}", c);
    }
  }
  return out;
}

std::string systemd_unit_name(std::string_view profile) {
  return fmt::format("tarn-connect@{}.service", systemd_escape(profile));
}

std::string systemd_unit_text(const fs::path& tarn, const std::optional<std::string>& config_home) {
  std::string text = fmt::format(
      "# Written by 'tarn service install': one instance per device, named after its profile.\n"
      "[Unit]\n"
      "Description=tarn: the files of %I as a WebDAV folder\n"
      "\n"
      "[Service]\n"
      "Type=exec\n"
      "ExecStart={} connect %I\n"
      "# Ctrl-C and SIGTERM end tarn connect with 130 and 143; both are a normal stop.\n"
      "SuccessExitStatus=130 143\n"
      "Restart=on-failure\n"
      "RestartSec=10\n",
      unit_quoted(tarn.string()));
  // The user manager does not necessarily have the shell's environment, so the folder is recorded
  // in the unit. The quotes enclose the whole assignment, which keeps a path with spaces in one
  // piece.
  if (config_home) text += fmt::format("Environment={}\n", unit_quoted("XDG_CONFIG_HOME=" + *config_home));
  text +=
      "\n"
      "[Install]\n"
      "WantedBy=default.target\n";
  return text;
}

// The profile goes in unescaped: launchd_plist() escapes the label for XML, and plist_path() uses
// it as a file name.
std::string launchd_label(std::string_view profile) { return fmt::format("local.tarn.connect.{}", profile); }

std::string launchd_plist(const fs::path& tarn, std::string_view profile, const fs::path& log,
                          const std::optional<std::string>& config_home) {
  // Stays empty without a configuration folder, and the {env} slot below then adds nothing.
  std::string env_part;
  if (config_home) {
    env_part = fmt::format(
        "  <key>EnvironmentVariables</key>\n"
        "  <dict>\n"
        "    <key>XDG_CONFIG_HOME</key>\n"
        "    <string>{}</string>\n"
        "  </dict>\n",
        xml_escaped(*config_home));
  }
  // Every value put in here is XML-escaped; `env_part` is markup whose value was escaped above, so
  // it must not be escaped again. KeepAlive with SuccessfulExit false restarts the agent only
  // after an unsuccessful exit, and ThrottleInterval keeps starts at least 10 seconds apart.
  return fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n"
      "<dict>\n"
      "  <key>Label</key>\n"
      "  <string>{label}</string>\n"
      "  <key>ProgramArguments</key>\n"
      "  <array>\n"
      "    <string>{tarn}</string>\n"
      "    <string>connect</string>\n"
      "    <string>{name}</string>\n"
      "  </array>\n"
      "  <key>RunAtLoad</key>\n"
      "  <true/>\n"
      "  <key>KeepAlive</key>\n"
      "  <dict>\n"
      "    <key>SuccessfulExit</key>\n"
      "    <false/>\n"
      "  </dict>\n"
      "  <key>ThrottleInterval</key>\n"
      "  <integer>10</integer>\n"
      "{env}"
      "  <key>StandardOutPath</key>\n"
      "  <string>{log}</string>\n"
      "  <key>StandardErrorPath</key>\n"
      "  <string>{log}</string>\n"
      "</dict>\n"
      "</plist>\n",
      fmt::arg("label", xml_escaped(launchd_label(profile))), fmt::arg("tarn", xml_escaped(tarn.string())),
      fmt::arg("name", xml_escaped(profile)), fmt::arg("env", env_part),
      fmt::arg("log", xml_escaped(log.string())));
}

// Runs `argv` without a shell, finding the program through PATH, and collects both outputs until
// the two pipes close or `limit` passes. `argv` must not be empty. A normal exit gives its own
// status, except for the 127 case below; death by a signal gives 128 plus its number, and running
// out of time gives -1.
ProgramOutput run_program(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  ProgramOutput result;
  int out[2], err[2];
  // Close-on-exec keeps the original pipe ends out of the child; the copies that dup2 makes as
  // descriptors 1 and 2 do not carry the flag and stay open.
  if (::pipe2(out, O_CLOEXEC) != 0) return result;
  if (::pipe2(err, O_CLOEXEC) != 0) {
    ::close(out[0]), ::close(out[1]);
    return result;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  // A program that asks for input sees end of file at once instead of waiting on the terminal.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  std::vector<char*> args;
  // posix_spawnp() wants non-const pointers but does not change the strings. They point into
  // `argv`, which outlives the call.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  // The parent's write ends are closed next. If they stayed open, the reads below would never see
  // end of file, even after the child had ended.
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  if (rc != 0) {
    ::close(out[0]), ::close(err[0]);
    return result;
  }
  auto end = std::chrono::steady_clock::now() + limit;
  // Both pipes are watched together, because a child that fills one of them while the parent waits
  // on the other would block.
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open = 2;
  bool killed = false;
  while (open > 0) {
    // The remaining time is worked out anew each round, so steady output cannot stretch the limit.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left <= 0ms) {
      ::kill(pid, SIGKILL);
      killed = true;
      break;
    }
    if (::poll(fds, 2, int(left.count())) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      // A hang-up without data also sets revents, and the read that follows then returns 0 and
      // retires the pipe.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        // Past the cap output is still read but dropped, so that the child does not block on a
        // full pipe. The size is tested before the append: at 1048575 bytes a full buffer still
        // goes in, which makes 1052671.
        if (sinks[i]->size() < 1 << 20) sinks[i]->append(buf, std::size_t(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        // poll() skips negative descriptors, so the array keeps its two places and `sinks` still
        // matches by index.
        fds[i].fd = -1;
        --open;
      }
    }
  }
  // Closes what is still open when the loop was left early, at the time limit or on a poll()
  // error.
  for (auto& f : fds) {
    if (f.fd >= 0) ::close(f.fd);
  }
  // The child is reaped after a kill too, so that it does not stay behind as a zombie.
  int raw = 0;
  while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
  }
  if (killed) {
    result.status = -1;
    // Replaces whatever the program had written to standard error, so program_failed() reports
    // "could not be run: did not finish in time".
    result.err = "did not finish in time";
  } else if (WIFEXITED(raw)) {
    // posix_spawnp reports a program that is not there as status 127.
    result.status = WEXITSTATUS(raw) == 127 && result.err.empty() ? -1 : WEXITSTATUS(raw);
  } else {
    // The shell's convention: SIGTERM, number 15, gives 143.
    result.status = 128 + WTERMSIG(raw);
  }
  return result;
}

std::unique_ptr<ServiceManager> systemd_services(ServicePaths paths, ProgramRunner run) {
  return std::make_unique<SystemdServices>(std::move(paths), std::move(run));
}

std::unique_ptr<ServiceManager> launchd_agents(ServicePaths paths, ProgramRunner run, unsigned uid) {
  return std::make_unique<LaunchdAgents>(std::move(paths), std::move(run), uid);
}

Result<std::unique_ptr<ServiceManager>> system_services() {
  ServicePaths paths;
  std::error_code ec;
#ifdef __APPLE__
  char buf[4096];
  std::uint32_t size = sizeof buf;
  // If the path does not fit the buffer, `paths.tarn` stays empty and the check below reports it.
  // canonical() resolves links, so the service file names the real program.
  if (::_NSGetExecutablePath(buf, &size) == 0) paths.tarn = fs::canonical(buf, ec);
#else
  paths.tarn = fs::read_symlink("/proc/self/exe", ec);
#endif
  if (ec || paths.tarn.empty()) return Error::io(ec).context("cannot find the tarn program's own path");
  auto home = env("HOME");
  paths.config_home = env("XDG_CONFIG_HOME");
  // A relative path is ignored, as the XDG rules ask. It is cleared rather than skipped, so that
  // it does not get into the service file either.
  if (paths.config_home && !paths.config_home->starts_with('/')) paths.config_home.reset();
#ifdef __APPLE__
  if (!home) return Error::msg("HOME is not set", ErrorKind::NotFound);
  paths.unit_dir = fs::path(*home) / "Library" / "LaunchAgents";
  paths.log_dir = fs::path(*home) / "Library" / "Logs";
  return launchd_agents(std::move(paths), [](const auto& argv) { return run_program(argv); }, ::getuid());
#else
  // The folder where systemd looks for user units: XDG_CONFIG_HOME=/cfg gives /cfg/systemd/user,
  // and without it the path is built from HOME and .config.
  if (paths.config_home) {
    paths.unit_dir = fs::path(*paths.config_home) / "systemd" / "user";
  } else if (home) {
    paths.unit_dir = fs::path(*home) / ".config" / "systemd" / "user";
  } else {
    return Error::msg("cannot find the configuration folder: set HOME or XDG_CONFIG_HOME", ErrorKind::NotFound);
  }
  return systemd_services(std::move(paths), [](const auto& argv) { return run_program(argv); });
#endif
}

// With /run/user/1000 the result is /run/user/1000/tarn; an unset or relative value falls back to
// the profile folder. The gateway and those who read its state must arrive at the same folder, or
// they will not find each other.
fs::path runtime_dir(const std::optional<std::string>& xdg_runtime_dir, const fs::path& profile_dir) {
  if (xdg_runtime_dir && xdg_runtime_dir->starts_with('/')) return fs::path(*xdg_runtime_dir) / "tarn";
  return profile_dir / "run";
}

// Makes this process the one gateway of the profile. The lock, not the file's existence, is the
// claim: the kernel drops it when the process dies, so a file left by a crash does not block the
// next start.
Result<StateFile> StateFile::claim(const fs::path& dir, std::string_view profile) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Error::io(ec).context(fmt::format("failed to create {}", dir.string()));
  auto path = dir / (std::string(profile) + ".state");
  // Opened without O_TRUNC, because the file may belong to a running gateway whose process number
  // is needed for the message below. O_CLOEXEC keeps programs started later from inheriting the
  // lock.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return os_error(fmt::format("failed to open {}", path.string()));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    // This may find nothing if the holder has just ended, and the message then leaves out the
    // process number.
    auto other = read_gateway_state(dir, profile);
    return Error::msg(fmt::format("'tarn connect {}' is running already{}", profile,
                                  other && other->pid ? fmt::format(" (process {})", other->pid) : ""),
                      ErrorKind::AlreadyExists);
  }
  return StateFile(fd, std::move(path));
}

// The source is left with -1, so its destructor neither removes the file nor drops the lock.
StateFile::StateFile(StateFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

// The name is removed while the lock is still held. The other order could delete a file that a new
// gateway had claimed in between.
StateFile::~StateFile() {
  if (fd_ < 0) return;
  ::unlink(path_.c_str());
  ::close(fd_);
}

void StateFile::publish(const GatewayState& state) {
  if (fd_ < 0) return;
  // The process number is this process's own, whatever `state.pid` holds. The reader splits at
  // line breaks, so `state` and `url` must each be a single line.
  auto text = fmt::format("pid = {}\nstate = {}\nurl = {}\n", ::getpid(), state.state, state.url);
  // Rewritten in place (the lock is on this file): a reader that comes in
  // between reads a line cut short at worst, and reads it whole next time.
  if (::ftruncate(fd_, 0) == 0) (void)!::pwrite(fd_, text.data(), text.size(), 0);
}

// Returns nothing when the file cannot be opened or nobody holds its lock, so what a crashed
// gateway left behind is not reported as running.
std::optional<GatewayState> read_gateway_state(const fs::path& dir, std::string_view profile) {
  auto path = dir / (std::string(profile) + ".state");
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  // A lock we can take means that no gateway holds the file.
  if (::flock(fd, LOCK_SH | LOCK_NB) == 0) {
    ::close(fd);
    return std::nullopt;
  }
  char buf[kMaxStateBytes];
  ssize_t n = ::pread(fd, buf, sizeof buf, 0);
  ::close(fd);
  GatewayState state;
  // A failed read gives empty text, and the result is then a GatewayState with its default values.
  std::string_view text(buf, n > 0 ? std::size_t(n) : 0);
  while (!text.empty()) {
    auto end = text.find('\n');
    auto line = text.substr(0, end);
    // For "pid = 42" and a line break, `end` is 8 and 9 characters go, the break included. A last
    // line without a break takes all that is left, so the loop ends.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    // Splits at the first separator, so a value may itself contain " = ". A line without one, such
    // as a line cut short, is skipped.
    auto eq = line.find(" = ");
    if (eq == std::string_view::npos) continue;
    auto key = line.substr(0, eq);
    auto value = std::string(line.substr(eq + 3));
    // strtol() gives 0 for text that is not a number, and claim() leaves a process number of 0 out
    // of its message.
    if (key == "pid") state.pid = std::strtol(value.c_str(), nullptr, 10);
    if (key == "state") state.state = value;
    if (key == "url") state.url = value;
  }
  return state;
}

}  // namespace tarn::client
