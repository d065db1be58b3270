#include "tarn/client/app.hpp"

#include "tarn/base/file.hpp"
#include "tarn/base/log.hpp"
#include "tarn/base/platform/console.hpp"
#include "tarn/client/service.hpp"
#include "tarn/client/tunnel_link.hpp"
#include "tarn/client/usb.hpp"
#include "tarn/tunnel/connect.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <iterator>

#ifndef TARN_VERSION
// Used when the build sets no version. It must stay a string literal, since the version command
// joins it to "tarn " at compile time.
#define TARN_VERSION "0.0.0"
#endif

namespace tarn::client {

namespace {

// Library records (warnings and errors only, unless asked for more) go to
// standard error beside tarn's own lines.
class ConsoleLogger final : public log::Logger {
 public:
  explicit ConsoleLogger(Console& console) : console_(console) {}
  // Asks log::passes() every time and keeps no level here, so run_tarn() can change the level
  // after the logger is installed. The target plays no part.
  bool enabled(log::Level level, std::string_view) const override { return log::passes(level); }
  void log(const log::Record& r) override {
    console_.note(fmt::format("[{}] {}: {}", log::level_name(r.level), r.target, r.message));
  }
  // Nothing is held back here: log() passes each record to the console at once.
  void flush() override {}

 private:
  // Not owned; the console must outlive the logger.
  Console& console_;
};

// A key of up to 12 bytes is shown whole, a longer one as its first 12 and an ellipsis: enough to
// tell devices apart in a table.
std::string key_start(std::string_view key) {
  return key.size() > 12 ? std::string(key.substr(0, 12)) + "…" : std::string(key);
}

std::string address_of(const config::ConnectionConfig& c) {
  return c.ip.find(':') != std::string::npos ? fmt::format("[{}]:{}", c.ip, c.port)
                                             : fmt::format("{}:{}", c.ip, c.port);
}

Result<std::string> read_input(const std::string& file) {
  constexpr std::size_t kLimit = 64 * 1024;
  if (file != "-")
    return read_file(utf8_path(file), kLimit).context(fmt::format("failed to read {}", file));
  std::string text;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, stdin)) > 0) {
    text.append(buf, n);
    if (text.size() > kLimit) {
      return Error::custom(ErrorKind::FileTooLarge, "more than 64 KiB on standard input")
          .context("failed to read standard input");
    }
  }
  return text;
}

// Joins the names as "a, b" for use in hints. A store that cannot be listed gives the same empty
// text as one without profiles, because callers are already reporting another error. Profiles with
// an unusable connection are named too.
std::string known_names(const ProfileStore& store) {
  auto all = store.list();
  if (!all || all->empty()) return {};
  std::string names;
  for (const auto& p : *all) names += (names.empty() ? "" : ", ") + p.name;
  return names;
}

}  // namespace

std::optional<Profile> choose_profile(const std::optional<std::string>& name, Console& console,
                                      const ProfileStore& store) {
  auto profile = name ? store.load(*name) : store.load_only();
  if (profile) return std::move(profile).value();
  if (profile.error().kind() != ErrorKind::NotFound) {
    console.error(profile.error());
    return std::nullopt;
  }
  // "No such file" says nothing a person needs; the names there are do.
  auto names = known_names(store);
  // With nothing paired the message says what to do already.
  console.error(Error::msg(profile.error().message(), ErrorKind::NotFound),
                names.empty() ? "" : fmt::format("Paired devices: {} (see 'tarn list').", names));
  return std::nullopt;
}

Result<SavedDevice> save_device(config::ConnectionConfig connection,
                                const std::optional<std::string>& name, Console& console,
                                const ProfileStore& store) {
  SavedDevice saved;
  auto wanted = name.value_or(profile_name_for_host(connection.hostname));
  std::string chosen = wanted;
  if (!name) {
    TARN_TRY(chosen, store.free_name(wanted, connection.pubkey));
    if (chosen != wanted) {
      console.note(
          fmt::format("'{}' is the name of another device (its key differs), so this one is '{}'.\n"
                      "Rename it with: tarn rename {} NEW-NAME   (to replace the other one "
                      "instead, pair with --name {})",
                      wanted, chosen, chosen, wanted));
    }
  }
  auto existing = store.load(chosen);
  saved.replaced = existing.ok();
  saved.profile = Profile{chosen, std::move(connection),
                          existing ? existing->gateway_port : std::nullopt};
  if (!saved.profile.gateway_port) {
    TARN_TRY(saved.profile.gateway_port, store.free_port(chosen));
  }
  TARN_CHECK(store.save(saved.profile));
  return saved;
}

std::string tunnel_error_hint(const Error& error, const Profile& profile, bool usb) {
  switch (refusal_of(error)) {
    case DeviceRefusal::not_paired: return not_paired_hint(profile);
    case DeviceRefusal::busy:
      return "Other programs (another computer, or a tarn on this one) hold all of its "
             "connections;\n"
             "they come free as those end.";
    case DeviceRefusal::other:
    case DeviceRefusal::none: break;
  }
  return tunnel_hint(error.outer_code(), profile, usb);
}

std::string not_paired_hint(const Profile& profile) {
  return fmt::format(
      "Pair this computer with it: run 'tarn pair --name {0}' and scan the code with the tarn "
      "app.\n"
      "Or, in the app, export the connection configuration (\"generate-config\"), which opens a\n"
      "pairing window on the device, and within it: tarn import FILE --name {0} && tarn connect "
      "{0}\n"
      "('tarn status' shows this computer's key, which the device names when it pairs.)",
      profile.name);
}

std::string tunnel_hint(std::error_code failure, const Profile& profile, bool usb) {
  using tunnel::TunnelErrc;
  if (failure == TunnelErrc::connect_failed && usb) {
    if (usb_multiplexer_problem()) return usb_multiplexer_hint();
    return "Is the device attached with its cable, unlocked, and does it trust this computer?";
  }
  if (failure == TunnelErrc::connect_failed) {
    return fmt::format(
        "Is the device switched on, on the same network as this computer, and running tarn?\n"
        "If its address changed and it cannot be found as {}.local, give the new one with\n"
        "--address IP, or pair again: tarn pair --name {}",
        profile.connection.hostname, profile.name);
  }
  if (failure == TunnelErrc::opening_refused || failure == TunnelErrc::handshake_failed) {
    return fmt::format(
        "The device's key may have changed since you paired (its keys were regenerated, or\n"
        "tarn was set up again), or its clock is far off. Pair again to take the new key:\n"
        "  tarn pair --name {}",
        profile.name);
  }
  return {};
}

Error explain_tunnel_error(Error error, const Profile& profile, bool usb) {
  using tunnel::TunnelErrc;
  const std::error_code failure = error.outer_code();
  auto where = usb ? fmt::format("{} over USB", profile.name)
                   : fmt::format("{} at {}", profile.name, address_of(profile.connection));
  // Each keeps the code below it: callers go on telling the cases apart.
  switch (refusal_of(error)) {
    case DeviceRefusal::not_paired:
      return std::move(error).context(fmt::format("this computer is not paired with {}", where),
                                      failure);
    case DeviceRefusal::busy:
      return std::move(error).context(fmt::format("{} is busy and turned the tunnel away", where),
                                      failure);
    case DeviceRefusal::other:
      return std::move(error).context(fmt::format("{} turned the tunnel away", where), failure);
    case DeviceRefusal::none: break;
  }
  if (failure == TunnelErrc::connect_failed) {
    return std::move(error).context(fmt::format("cannot reach {}", where));
  }
  if (failure == TunnelErrc::opening_refused) {
    return std::move(error).context(fmt::format("{} refused the tunnel", where));
  }
  if (failure == TunnelErrc::handshake_failed) {
    return std::move(error).context(fmt::format("the secure handshake with {} failed", where));
  }
  return error;
}

int run_import(const ImportCommand& command, Console& console, const ProfileStore& store) {
  auto text = read_input(command.file);
  if (!text) {
    console.error(text.error());
    return kExitFailure;
  }
  auto connection = config::ConnectionConfig::from_toml(*text);
  Result<void> usable = connection ? check_connection(*connection)
                                   : Result<void>(connection.error());
  if (!usable) {
    console.error(std::move(usable).error().context(
                      "this is not a connection configuration that tarn can use"),
                  "Export it again from the tarn app (\"generate-config\"); it has four lines: ip, "
                  "port, hostname and pubkey.");
    return kExitFailure;
  }
  auto saved = save_device(std::move(connection).value(), command.name, console, store);
  if (!saved) {
    console.error(saved.error());
    return kExitFailure;
  }
  const auto& profile = saved->profile;
  console.out(fmt::format("{} '{}': {} at {}", saved->replaced ? "Updated" : "Added", profile.name,
                          profile.connection.hostname, address_of(profile.connection)));
  // The export opened a pairing window on the device: its first
  // connection from a computer it does not know yet pairs that computer.
  console.out(
      fmt::format("Next: tarn connect {}   (within 5 minutes of the export, if this computer is "
                  "not paired with the device yet)",
                  profile.name));
  return kExitOk;
}

int run_list(const ListCommand& command, Console& console, const ProfileStore& store) {
  auto all = store.list();
  if (!all) {
    console.error(all.error());
    return kExitFailure;
  }
  if (command.json) {
    auto out = nlohmann::json::array();
    for (const auto& p : *all) {
      nlohmann::json d{{"name", p.name}};
      if (p.connection) {
        d["hostname"] = p.connection->hostname;
        d["ip"] = p.connection->ip;
        d["port"] = p.connection->port;
        d["pubkey"] = p.connection->pubkey;
      } else {
        d["error"] = p.connection.error().to_string();
      }
      d["gateway_port"] = p.gateway_port ? nlohmann::json(*p.gateway_port)
                                         : nlohmann::json(nullptr);
      out.push_back(std::move(d));
    }
    console.out(out.dump(2, ' ', false, nlohmann::json::error_handler_t::replace));
    return kExitOk;
  }
  if (all->empty()) {
    console.note("No device is paired yet. Pair one with: tarn pair");
    return kExitOk;
  }
  std::size_t width = 4;
  for (const auto& p : *all) width = std::max(width, p.name.size());
  console.out(fmt::format("{:<{}}  {:<24}  {:<22}  {}", "NAME", width, "DEVICE", "ADDRESS", "KEY"));
  for (const auto& p : *all) {
    if (!p.connection) {
      console.out(
          fmt::format("{:<{}}  (unusable: {})", p.name, width, p.connection.error().to_string()));
      continue;
    }
    const auto& c = *p.connection;
    console.out(fmt::format("{:<{}}  {:<24}  {:<22}  {}", p.name, width, c.hostname, address_of(c),
                            key_start(c.pubkey)));
  }
  return kExitOk;
}

int run_forget(const ForgetCommand& command, Console& console, const ProfileStore& store) {
  auto removed = store.remove(command.name);
  if (!removed) {
    auto names = known_names(store);
    console.error(removed.error(), names.empty() ? "" : fmt::format("Paired devices: {}.", names));
    return kExitFailure;
  }
  console.out(fmt::format("Forgot '{}'.", command.name));
  return kExitOk;
}

int run_rename(const RenameCommand& command, Console& console, const ProfileStore& store) {
  auto renamed = store.rename(command.from, command.to);
  if (!renamed) {
    auto names = known_names(store);
    bool missing = renamed.error().kind() == ErrorKind::NotFound;
    console.error(Error::msg(renamed.error().message(), renamed.error().kind()),
                  missing && !names.empty() ? fmt::format("Paired devices: {}.", names) : "");
    return kExitFailure;
  }
  console.out(fmt::format("Renamed '{}' to '{}'.", command.from, command.to));
  if (auto services = system_services(); services && (*services)->state(command.from).installed) {
    console.note(
        fmt::format("Its background service still runs under the old name. Move it with:\n"
                    "  tarn service remove {0} && tarn service install {1}",
                    command.from, command.to));
  }
  return kExitOk;
}

int run_service(const ServiceCommand& command, Console& console, const ProfileStore& store) {
  auto services = system_services();
  if (!services) {
    console.error(services.error());
    return kExitFailure;
  }
  auto& manager = **services;
  if (command.action == ServiceCommand::Action::Remove) {
    std::string name;
    if (command.name) {
      name = *command.name;
    } else {
      auto profile = choose_profile(std::nullopt, console, store);
      if (!profile) return kExitFailure;
      name = profile->name;
    }
    auto removed = manager.remove(name);
    if (!removed) {
      console.error(removed.error());
      return kExitFailure;
    }
    console.out(fmt::format("Removed the background service of '{}'.", name));
    return kExitOk;
  }
  auto profile = choose_profile(command.name, console, store);
  if (!profile) return kExitFailure;
  if (!profile->gateway_port) {
    // Chosen now, so that the address below is the one the service uses.
    auto port = store.free_port(profile->name);
    if (port) {
      profile->gateway_port = *port;
      (void)store.save(*profile);
    }
  }
  auto installed = manager.install(profile->name);
  if (!installed) {
    console.error(installed.error(), manager.help());
    return kExitFailure;
  }
  console.out(fmt::format("Installed the background service of '{}' ({}).", profile->name,
                          installed->string()));
  console.out(fmt::format(
      "It runs 'tarn connect {}' now and at every login; its files are at http://127.0.0.1:{}/",
      profile->name, profile->gateway_port.value_or(kFirstGatewayPort)));
  console.out("See it with 'tarn status'; stop it for good with 'tarn service remove " +
              profile->name + "'.");
  return kExitOk;
}

int run_tarn(std::span<const std::string> args) {
  static Console console(stdout, stderr);
  platform::prepare_console_program();
  log::set_max_level(log::Level::Warn);
  (void)log::set_logger(std::make_unique<ConsoleLogger>(console));

  auto command = parse_command(args);
  if (!command) {
    // The help of the command that was meant, when it is one.
    auto names = command_names();
    bool known = !args.empty() && std::find(names.begin(), names.end(), args[0]) != names.end();
    console.note(fmt::format("{} {}\nSee 'tarn help{}'.", console.red("tarn:"),
                             command.error().message(), known ? " " + args[0] : std::string()));
    return kExitUsage;
  }
  if (auto* help = std::get_if<HelpCommand>(&*command)) {
    std::fputs(help_text(help->topic).c_str(), stdout);
    return kExitOk;
  }
  if (auto* completion = std::get_if<CompletionCommand>(&*command))
    return run_completion(*completion, console);
  if (std::holds_alternative<VersionCommand>(*command)) {
    console.out("tarn " TARN_VERSION);
    return kExitOk;
  }
  auto dir = profile_dir_from_env();
  if (!dir) {
    console.error(dir.error());
    return kExitFailure;
  }
  ProfileStore store(*dir);
  return std::visit(
      [&](const auto& c) -> int {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, PairCommand>) return run_pair(c, console, store);
        if constexpr (std::is_same_v<C, ImportCommand>) return run_import(c, console, store);
        if constexpr (std::is_same_v<C, ListCommand>) return run_list(c, console, store);
        if constexpr (std::is_same_v<C, ForgetCommand>) return run_forget(c, console, store);
        if constexpr (std::is_same_v<C, RenameCommand>) return run_rename(c, console, store);
        if constexpr (std::is_same_v<C, ServiceCommand>) return run_service(c, console, store);
        if constexpr (std::is_same_v<C, StatusCommand>) return run_status(c, console, store);
        if constexpr (std::is_same_v<C, LsCommand>) return run_ls(c, console, store);
        if constexpr (std::is_same_v<C, PullCommand>) return run_pull(c, console, store);
        if constexpr (std::is_same_v<C, PushCommand>) return run_push(c, console, store);
        if constexpr (std::is_same_v<C, PhotosCommand>) return run_photos(c, console, store);
        if constexpr (std::is_same_v<C, ConnectCommand>) {
          if (c.verbose) log::set_max_level(log::Level::Info);
          return run_connect(c, console, store);
        }
        return kExitUsage;
      },
      *command);
}

}  // namespace tarn::client
