#include "tarn/client/service.hpp"

#include "tarn/base/file.hpp"
#include "tarn/base/text.hpp"

#include <fmt/format.h>

#include <cstdlib>

namespace tarn::client {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A state file is a few short lines.
constexpr std::size_t kMaxStateBytes = 4096;

// Writes `text` to `path` whole (unit files are read by the service
// manager, not secret).
Result<void> write_atomically(const fs::path& path, std::string_view text) {
  if (auto made = ensure_directory(path.parent_path()); !made) {
    return std::move(made).error().context(
        fmt::format("failed to create {}", path.parent_path().string()));
  }
  return platform::replace_file(path, text, platform::Access::Readable);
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

Error program_failed(const std::vector<std::string>& argv, const ProgramOutput& out) {
  std::string line;
  for (const auto& a : argv) line += (line.empty() ? "" : " ") + a;
  std::string why = out.status < 0 ? "could not be run"
                                   : fmt::format("exited with status {}", out.status);
  auto said = first_line(out.err.empty() ? out.out : out.err);
  return Error::msg(said.empty() ? why : fmt::format("{}: {}", why, said))
      .context(fmt::format("'{}' failed", line));
}

class SystemdServices final : public ServiceManager {
 public:
  SystemdServices(ServicePaths paths, ProgramRunner run)
      : paths_(std::move(paths)), run_(std::move(run)) {}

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
      return Error::msg(fmt::format("no service is installed for '{}'", profile),
                        ErrorKind::NotFound);
    }
    TARN_CHECK(systemctl({"disable", "--now", name}));
    // The template goes with the last device that used it.
    std::error_code ec;
    bool others = false;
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

class LaunchdAgents final : public ServiceManager {
 public:
  LaunchdAgents(ServicePaths paths, ProgramRunner run, unsigned uid)
      : paths_(std::move(paths)), run_(std::move(run)), domain_(fmt::format("gui/{}", uid)) {}

  Result<fs::path> install(std::string_view profile) override {
    auto file = plist_path(profile);
    auto log = paths_.log_dir / fmt::format("tarn-{}.log", profile);
    TARN_CHECK(
        write_atomically(file, launchd_plist(paths_.tarn, profile, log, paths_.config_home)));
    // A loaded agent of the same label is replaced.
    (void)run_({"launchctl", "bootout", domain_ + "/" + launchd_label(profile)});
    std::vector<std::string> args{"launchctl", "bootstrap", domain_, file.string()};
    auto out = run_(args);
    if (out.status != 0) return program_failed(args, out);
    return file;
  }

  Result<void> remove(std::string_view profile) override {
    auto file = plist_path(profile);
    std::error_code ec;
    if (!fs::exists(file, ec)) {
      return Error::msg(fmt::format("no service is installed for '{}'", profile),
                        ErrorKind::NotFound);
    }
    (void)run_({"launchctl", "bootout", domain_ + "/" + launchd_label(profile)});
    if (!fs::remove(file, ec) && ec)
      return Error::io(ec).context(fmt::format("failed to remove {}", file.string()));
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

// The Task Scheduler, through schtasks: a task per device in the "\\tarn"
// folder of the library, defined by a task file kept in `unit_dir` (so it
// can be read, and compared after an upgrade).
class ScheduledTasks final : public ServiceManager {
 public:
  ScheduledTasks(ServicePaths paths, ProgramRunner run, std::string user)
      : paths_(std::move(paths)), run_(std::move(run)), user_(std::move(user)) {}

  Result<fs::path> install(std::string_view profile) override {
    auto file = task_file(profile);
    TARN_CHECK(
        write_atomically(file, utf16le_with_bom(scheduled_task_xml(paths_.tarn, profile, user_))));
    auto name = scheduled_task_name(profile);
    // /F replaces a task of the same name.
    TARN_CHECK(schtasks({"/Create", "/TN", name, "/XML", file.string(), "/F"}));
    TARN_CHECK(schtasks({"/Run", "/TN", name}));
    return file;
  }

  Result<void> remove(std::string_view profile) override {
    auto name = scheduled_task_name(profile);
    if (query(profile).status != 0) {
      return Error::msg(fmt::format("no service is installed for '{}'", profile),
                        ErrorKind::NotFound);
    }
    // Not running is no failure.
    (void)run_({"schtasks", "/End", "/TN", name});
    TARN_CHECK(schtasks({"/Delete", "/TN", name, "/F"}));
    std::error_code ec;
    fs::remove(task_file(profile), ec);
    return ok();
  }

  ServiceState state(std::string_view profile) override {
    ServiceState s;
    auto out = query(profile);
    s.installed = out.status == 0;
    if (!s.installed) return s;
    // One CSV line: "\tarn\connect NAME","next run time","Status". The
    // status word is in the system's language; the English ones are mapped
    // to the words tarn status uses elsewhere.
    auto line = first_line(out.out);
    auto last = line.rfind(",\"");
    if (last == std::string::npos || line.size() < last + 3) return s;
    auto word = line.substr(last + 2, line.size() - last - 3);
    s.state = word == "Running"    ? "running"
              : word == "Ready"    ? "stopped"
              : word == "Disabled" ? "disabled"
                                   : word;
    return s;
  }

  std::string help() const override {
    return fmt::format(
        "The task file is {}. Task Scheduler (taskschd.msc) shows the task under \\tarn.",
        paths_.unit_dir.string());
  }

 private:
  fs::path task_file(std::string_view profile) const {
    return paths_.unit_dir / utf8_path(std::string(profile) + ".xml");
  }
  ProgramOutput query(std::string_view profile) {
    return run_({"schtasks", "/Query", "/TN", scheduled_task_name(profile), "/FO", "CSV", "/NH"});
  }
  Result<void> schtasks(std::vector<std::string> args) {
    args.insert(args.begin(), "schtasks");
    auto out = run_(args);
    if (out.status != 0) return program_failed(args, out);
    return ok();
  }

  ServicePaths paths_;
  ProgramRunner run_;
  std::string user_;
};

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
  if (config_home)
    text += fmt::format("Environment={}\n", unit_quoted("XDG_CONFIG_HOME=" + *config_home));
  text +=
      "\n"
      "[Install]\n"
      "WantedBy=default.target\n";
  return text;
}

std::string launchd_label(std::string_view profile) {
  return fmt::format("local.tarn.connect.{}", profile);
}

std::string launchd_plist(const fs::path& tarn, std::string_view profile, const fs::path& log,
                          const std::optional<std::string>& config_home) {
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
      fmt::arg("label", xml_escaped(launchd_label(profile))),
      fmt::arg("tarn", xml_escaped(tarn.string())), fmt::arg("name", xml_escaped(profile)),
      fmt::arg("env", env_part), fmt::arg("log", xml_escaped(log.string())));
}

std::string scheduled_task_name(std::string_view profile) {
  return fmt::format("\\tarn\\connect {}", profile);
}

// An argument of the task's command line, read back as CommandLineToArgvW
// does: quoted, with quotes escaped (profile names hold neither quotes nor
// backslashes, but the rule costs nothing).
std::string command_line_quoted(std::string_view arg) {
  std::string out = "\"";
  for (char c : arg) {
    if (c == '"') out += '\\';
    out.push_back(c);
  }
  return out + "\"";
}

std::string scheduled_task_xml(const fs::path& tarn, std::string_view profile,
                               std::string_view user) {
  return fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n"
      "<!-- Written by 'tarn service install': tarn connect {name} at every logon. -->\n"
      "<Task version=\"1.2\" xmlns=\"http://schemas.microsoft.com/windows/2004/02/mit/task\">\n"
      "  <RegistrationInfo>\n"
      "    <Description>tarn: the files of {name} as a WebDAV folder</Description>\n"
      "  </RegistrationInfo>\n"
      "  <Triggers>\n"
      "    <LogonTrigger>\n"
      "      <Enabled>true</Enabled>\n"
      "      <UserId>{user}</UserId>\n"
      "    </LogonTrigger>\n"
      "  </Triggers>\n"
      "  <Principals>\n"
      "    <Principal id=\"Author\">\n"
      "      <UserId>{user}</UserId>\n"
      "      <LogonType>InteractiveToken</LogonType>\n"
      "      <RunLevel>LeastPrivilege</RunLevel>\n"
      "    </Principal>\n"
      "  </Principals>\n"
      "  <Settings>\n"
      "    <MultipleInstancesPolicy>IgnoreNew</MultipleInstancesPolicy>\n"
      "    <DisallowStartIfOnBatteries>false</DisallowStartIfOnBatteries>\n"
      "    <StopIfGoingOnBatteries>false</StopIfGoingOnBatteries>\n"
      "    <ExecutionTimeLimit>PT0S</ExecutionTimeLimit>\n"
      "    <RestartOnFailure>\n"
      "      <Interval>PT1M</Interval>\n"
      "      <Count>999</Count>\n"
      "    </RestartOnFailure>\n"
      "    <Enabled>true</Enabled>\n"
      "  </Settings>\n"
      "  <Actions Context=\"Author\">\n"
      "    <Exec>\n"
      "      <Command>{tarn}</Command>\n"
      "      <Arguments>connect {argument}</Arguments>\n"
      "    </Exec>\n"
      "  </Actions>\n"
      "</Task>\n",
      fmt::arg("name", xml_escaped(profile)), fmt::arg("user", xml_escaped(user)),
      fmt::arg("tarn", xml_escaped(tarn.string())),
      fmt::arg("argument", xml_escaped(command_line_quoted(profile))));
}

std::string utf16le_with_bom(std::string_view utf8) {
  std::string out = "\xff\xfe";
  auto unit = [&out](char16_t u) {
    out.push_back(char(u & 0xff));
    out.push_back(char(u >> 8));
  };
  while (!utf8.empty()) {
    std::size_t n = 0;
    auto c = next_code_point(utf8, n);
    if (!c) {
      unit(0xFFFD);
      utf8.remove_prefix(1);
      continue;
    }
    utf8.remove_prefix(n);
    if (*c < 0x10000) {
      unit(char16_t(*c));
    } else {
      unit(char16_t(0xD800 + ((*c - 0x10000) >> 10)));
      unit(char16_t(0xDC00 + ((*c - 0x10000) & 0x3FF)));
    }
  }
  return out;
}

std::unique_ptr<ServiceManager> systemd_services(ServicePaths paths, ProgramRunner run) {
  return std::make_unique<SystemdServices>(std::move(paths), std::move(run));
}

std::unique_ptr<ServiceManager> launchd_agents(ServicePaths paths, ProgramRunner run,
                                               unsigned uid) {
  return std::make_unique<LaunchdAgents>(std::move(paths), std::move(run), uid);
}

std::unique_ptr<ServiceManager> scheduled_tasks(ServicePaths paths, ProgramRunner run,
                                                std::string user) {
  return std::make_unique<ScheduledTasks>(std::move(paths), std::move(run), std::move(user));
}

fs::path runtime_dir(const std::optional<std::string>& xdg_runtime_dir,
                     const fs::path& profile_dir) {
  if (xdg_runtime_dir && xdg_runtime_dir->starts_with('/'))
    return fs::path(*xdg_runtime_dir) / "tarn";
  return profile_dir / "run";
}

Result<StateFile> StateFile::claim(const fs::path& dir, std::string_view profile) {
  if (auto made = platform::make_private_directory(dir); !made) return std::move(made).error();
  auto path = dir / fs::u8path(std::string(profile) + ".state");
  TARN_TRY(auto held, platform::HeldFile::take(path));
  if (!held) {
    auto other = read_gateway_state(dir, profile);
    return Error::msg(fmt::format("'tarn connect {}' is running already{}", profile,
                                  other && other->pid ? fmt::format(" (process {})", other->pid)
                                                      : ""),
                      ErrorKind::AlreadyExists);
  }
  return StateFile(std::move(held).value());
}

void StateFile::publish(const GatewayState& state) {
  file_.rewrite(fmt::format("pid = {}\nstate = {}\nurl = {}\n", platform::current_process_id(),
                            state.state, state.url));
}

std::optional<GatewayState> read_gateway_state(const fs::path& dir, std::string_view profile) {
  // Only a file that a running gateway holds says anything.
  auto held = platform::read_held_file(dir / fs::u8path(std::string(profile) + ".state"),
                                       kMaxStateBytes);
  if (!held) return std::nullopt;
  GatewayState state;
  std::string_view text(*held);
  while (!text.empty()) {
    auto end = text.find('\n');
    auto line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    auto eq = line.find(" = ");
    if (eq == std::string_view::npos) continue;
    auto key = line.substr(0, eq);
    auto value = std::string(line.substr(eq + 3));
    if (key == "pid") state.pid = std::strtol(value.c_str(), nullptr, 10);
    if (key == "state") state.state = value;
    if (key == "url") state.url = value;
  }
  return state;
}

}  // namespace tarn::client
