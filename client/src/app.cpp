#include "tarn/client/app.hpp"

#include "tarn/base/file.hpp"
#include "tarn/base/log.hpp"
#include "tarn/tunnel/connect.hpp"

#include <fmt/format.h>

#include <csignal>
#include <cstdio>
#include <iostream>
#include <iterator>

#ifndef TARN_VERSION
#define TARN_VERSION "0.0.0"
#endif

namespace tarn::client {

namespace {

// Library records (warnings and errors only, unless asked for more) go to
// standard error beside tarn's own lines.
class ConsoleLogger final : public log::Logger {
 public:
  explicit ConsoleLogger(Console& console) : console_(console) {}
  bool enabled(log::Level level, std::string_view) const override { return log::passes(level); }
  void log(const log::Record& r) override {
    console_.note(fmt::format("[{}] {}: {}", log::level_name(r.level), r.target, r.message));
  }
  void flush() override {}

 private:
  Console& console_;
};

std::string key_start(std::string_view key) {
  return key.size() > 12 ? std::string(key.substr(0, 12)) + "…" : std::string(key);
}

std::string address_of(const config::ConnectionConfig& c) {
  return c.ip.find(':') != std::string::npos ? fmt::format("[{}]:{}", c.ip, c.port)
                                             : fmt::format("{}:{}", c.ip, c.port);
}

Result<std::string> read_input(const std::string& file) {
  constexpr std::size_t kLimit = 64 * 1024;
  if (file != "-") return read_file(file, kLimit).context(fmt::format("failed to read {}", file));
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
  std::string hint;
  if (profile.error().kind() == ErrorKind::NotFound) {
    auto names = known_names(store);
    hint = names.empty() ? "Pair a device first: tarn pair"
                         : fmt::format("Paired devices: {} (see 'tarn list').", names);
  }
  console.error(profile.error(), hint);
  return std::nullopt;
}

std::string tunnel_error_hint(const Error& error, const Profile& profile) {
  const std::string& outer = error.chain().front();
  if (outer == tunnel::CONNECT_FAILED) {
    return fmt::format(
        "Is the device switched on, on the same network as this computer, and running tarn?\n"
        "If its address changed, pair again: tarn pair --name {}",
        profile.name);
  }
  if (outer == tunnel::OPENING_REFUSED || outer == tunnel::HANDSHAKE_FAILED) {
    return fmt::format(
        "The device's key may have changed since you paired (its keys were regenerated, or\n"
        "tarn was set up again), or its clock is far off. Pair again to take the new key:\n"
        "  tarn pair --name {}",
        profile.name);
  }
  return {};
}

Error explain_tunnel_error(Error error, const Profile& profile) {
  const std::string& outer = error.chain().front();
  auto where = fmt::format("{} at {}", profile.name, address_of(profile.connection));
  if (outer == tunnel::CONNECT_FAILED) return std::move(error).context(fmt::format("cannot reach {}", where));
  if (outer == tunnel::OPENING_REFUSED) {
    return std::move(error).context(fmt::format("{} refused the tunnel", where));
  }
  if (outer == tunnel::HANDSHAKE_FAILED) {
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
  Result<void> usable = connection ? check_connection(*connection) : Result<void>(connection.error());
  if (!usable) {
    console.error(std::move(usable).error().context("this is not a connection configuration that tarn can use"),
                  "Export it again from the tarn app (\"generate-config\"); it has four lines: ip, "
                  "port, hostname and pubkey.");
    return kExitFailure;
  }
  Profile profile{command.name.value_or(profile_name_for_host(connection->hostname)),
                  std::move(connection).value()};
  bool replaced = store.load(profile.name).ok();
  if (auto saved = store.save(profile); !saved) {
    console.error(saved.error());
    return kExitFailure;
  }
  console.out(fmt::format("{} '{}': {} at {}", replaced ? "Updated" : "Added", profile.name,
                          profile.connection.hostname, address_of(profile.connection)));
  console.out(fmt::format("Next: tarn connect {}", profile.name));
  return kExitOk;
}

int run_list(Console& console, const ProfileStore& store) {
  auto all = store.list();
  if (!all) {
    console.error(all.error());
    return kExitFailure;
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
      console.out(fmt::format("{:<{}}  (unusable: {})", p.name, width, p.connection.error().to_string()));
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

int run_tarn(std::span<const std::string> args) {
  static Console console(stdout, stderr);
  std::signal(SIGPIPE, SIG_IGN);
  log::set_max_level(log::Level::Warn);
  (void)log::set_logger(std::make_unique<ConsoleLogger>(console));

  auto command = parse_command(args);
  if (!command) {
    console.note(fmt::format("{} {}\nSee 'tarn --help'.", console.red("tarn:"), command.error().message()));
    return kExitUsage;
  }
  if (auto* help = std::get_if<HelpCommand>(&*command)) {
    std::fputs(help_text(help->topic).c_str(), stdout);
    return kExitOk;
  }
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
        if constexpr (std::is_same_v<C, ListCommand>) return run_list(console, store);
        if constexpr (std::is_same_v<C, ForgetCommand>) return run_forget(c, console, store);
        if constexpr (std::is_same_v<C, ConnectCommand>) {
          if (c.verbose) log::set_max_level(log::Level::Info);
          return run_connect(c, console, store);
        }
        return kExitUsage;
      },
      *command);
}

}  // namespace tarn::client
