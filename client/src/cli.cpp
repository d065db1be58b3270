#include "tarn/client/cli.hpp"

#include "tarn/base/text.hpp"
#include "tarn/client/profile.hpp"
#include "tarn/client/transfer.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

namespace tarn::client {

namespace {

// An address as the text gives it, whole. Windows' own parser (under
// Asio's make_address) also takes shorthand IPv4 such as "10.0.0" for
// 10.0.0.0, which other systems refuse: a typo must not send tarn to
// another machine.
boost::asio::ip::address ip_address(std::string_view text, boost::system::error_code& ec) {
  auto ip = boost::asio::ip::make_address(std::string(text), ec);
  if (!ec && ip.is_v4() && ip.to_string() != text) ec = boost::asio::error::invalid_argument;
  return ip;
}

// The errors created in this file come from here, so they all carry the kind InvalidInput.
Error usage(std::string message) { return Error::msg(std::move(message), ErrorKind::InvalidInput); }

// Walks one command's arguments: options (--opt VALUE, --opt=VALUE, flags)
// and positionals, in any order.
class ArgReader {
 public:
  // Keeps views of both arguments and copies neither, so the command name and the strings must
  // outlive the reader.
  ArgReader(std::string_view command, std::span<const std::string> args)
      : command_(command), args_(args) {}

  bool done() const { return i_ >= args_.size(); }
  // Needs !done(), because it indexes the current argument. A lone "-" counts as a positional,
  // which lets 'tarn import -' name standard input. "--" itself still counts as an option until
  // option() has read it.
  bool at_option() const {
    const auto& a = args_[i_];
    return !positional_only_ && a.size() > 1 && a[0] == '-';
  }
  // The option's name (without a "=VALUE" part); "--" switches to
  // positionals only.
  std::string_view option() {
    // The returned name is a view into the argument list, so it stays usable after value() has
    // moved the reader on.
    std::string_view a = args_[i_++];
    // Drops whatever the previous option left, so its "=VALUE" cannot be taken for this one's.
    inline_value_.reset();
    // Splits at the first '=': "--name=a=b" gives "--name" and "a=b", and "--name=" gives a value
    // that is present but empty. Short options are not split, so "-l=80" stays whole and matches
    // no option name.
    if (auto eq = a.find('='); eq != std::string_view::npos && a.starts_with("--")) {
      inline_value_ = std::string(a.substr(eq + 1));
      a = a.substr(0, eq);
    }
    if (a == "--") positional_only_ = true;
    return a;
  }
  // Prefers the "=VALUE" part and otherwise consumes the next argument, whatever it looks like: in
  // "--name --usb" the value is "--usb". Call it right after option(), at most once for each value
  // wanted.
  Result<std::string> value(std::string_view option) {
    if (inline_value_) return *std::exchange(inline_value_, std::nullopt);
    if (done()) return usage(fmt::format("'{}' needs a value", option));
    return args_[i_++];
  }
  // For flags: "--verbose=1" becomes an error instead of being accepted with its value ignored.
  Result<void> no_value(std::string_view option) const {
    if (inline_value_) return usage(fmt::format("'{}' takes no value", option));
    return ok();
  }
  // Needs !done(). It does not look at the argument's form, so callers test at_option() first
  // where that matters.
  std::string positional() { return args_[i_++]; }
  // The "=VALUE" part of the option just read, taken.
  std::optional<std::string> take_inline() { return std::exchange(inline_value_, std::nullopt); }
  // The next argument, if it is not an option.
  const std::string* peek_positional() const {
    // done() has to come first, since at_option() reads args_[i_] without a bounds check.
    if (done() || at_option()) return nullptr;
    return &args_[i_];
  }

  Error unknown(std::string_view option) const {
    return usage(fmt::format("unknown option '{}' for 'tarn {}'", option, command_));
  }
  Error extra(std::string_view arg) const {
    return usage(fmt::format("unexpected argument '{}' for 'tarn {}'", arg, command_));
  }

 private:
  std::string_view command_;
  std::span<const std::string> args_;
  std::size_t i_ = 0;
  // Set by option() and emptied by value() or take_inline(). An empty string here still means that
  // a value was given.
  std::optional<std::string> inline_value_;
  bool positional_only_ = false;
};

bool is_help(std::string_view a) { return a == "-h" || a == "--help"; }

constexpr std::string_view kCommands[] = {"pair",    "import",  "list",      "forget", "rename",
                                          "connect", "service", "status",    "ls",     "pull",
                                          "push",    "photos",  "completion"};
bool is_command(std::string_view name) {
  return std::find(std::begin(kCommands), std::end(kCommands), name) != std::end(kCommands);
}

Result<std::string> profile_name(std::string value) {
  if (!is_valid_profile_name(value)) {
    return usage(fmt::format(
        "'{}' is not a usable device name: use letters, digits, '.', '_' and '-' (up to 64, "
        "not starting with '.' or '-')",
        value));
  }
  return value;
}

// For "2m" the digits are "2" and the scale is 60, which gives 120 seconds. Without a suffix the
// number means seconds.
Result<std::chrono::seconds> parse_timeout(std::string_view text) {
  std::string_view digits = text;
  int scale = 1;
  if (digits.ends_with('s')) {
    digits.remove_suffix(1);
  } else if (digits.ends_with('m')) {
    digits.remove_suffix(1);
    scale = 60;
  }
  auto value = parse_decimal<unsigned>(digits);
  // The limit is divided rather than the value multiplied, so a huge number is refused before the
  // product could overflow. With minutes the limit is 3600 / 60 = 60, so "60m" passes and "61m"
  // does not.
  if (!value || *value == 0 || *value > 3600 / unsigned(scale)) {
    return usage(fmt::format(
        "'{}' is not a time limit: give seconds (90, 90s) or minutes (2m), at most an hour", text));
  }
  return std::chrono::seconds(*value * unsigned(scale));
}

// Runs the reader to its end. on_option gets the option's name and must take any value from the
// same reader, or that value would be met next as a positional. A null `positional` means the
// command accepts none, and a second one is an error.
template <class Fn>
Result<void> each_argument(ArgReader& r, Fn&& on_option, std::optional<std::string>* positional,
                           bool positional_required, std::string_view positional_name) {
  while (!r.done()) {
    if (r.at_option()) {
      auto opt = r.option();
      // Nothing is left to do for "--": option() has already switched the reader to positionals.
      if (opt == "--") continue;
      TARN_CHECK(on_option(opt));
    } else if (positional && !*positional) {
      *positional = r.positional();
    } else {
      return r.extra(r.positional());
    }
  }
  if (positional_required && positional && !*positional) {
    return usage(fmt::format("missing {}", positional_name));
  }
  return ok();
}

Result<Command> parse_pair(ArgReader& r) {
  PairCommand cmd;
  TARN_CHECK(each_argument(
      r,
      [&](std::string_view opt) -> Result<void> {
        if (opt == "--name") {
          TARN_TRY(auto v, r.value(opt));
          TARN_TRY(cmd.name, profile_name(std::move(v)));
        } else if (opt == "--address") {
          TARN_TRY(auto v, r.value(opt));
          boost::system::error_code ec;
          auto ip = ip_address(v, ec);
          if (ec) return usage(fmt::format("'{}' is not an IP address", v));
          if (!ip.is_v4()) {
            return usage("the device answers over IPv4 only: give an IPv4 address");
          }
          cmd.address = ip.to_string();
        } else if (opt == "--timeout") {
          TARN_TRY(auto v, r.value(opt));
          TARN_TRY(cmd.timeout, parse_timeout(v));
        } else {
          return r.unknown(opt);
        }
        return ok();
      },
      nullptr, false, ""));
  return Command(cmd);
}

Result<Command> parse_import(ArgReader& r) {
  ImportCommand cmd;
  std::optional<std::string> file;
  TARN_CHECK(each_argument(
      r,
      [&](std::string_view opt) -> Result<void> {
        if (opt == "--name") {
          TARN_TRY(auto v, r.value(opt));
          TARN_TRY(cmd.name, profile_name(std::move(v)));
          return ok();
        }
        return r.unknown(opt);
      },
      &file, true, "the file to import (a path, or - for standard input)"));
  // each_argument has already failed if no file was given, so the optional holds a value here.
  cmd.file = *file;
  return Command(cmd);
}

Result<Command> parse_forget(ArgReader& r) {
  std::optional<std::string> name;
  TARN_CHECK(each_argument(
      r, [&](std::string_view opt) -> Result<void> { return r.unknown(opt); }, &name, true,
      "the name of the device to forget (see 'tarn list')"));
  return Command(ForgetCommand{*name});
}

Result<Command> parse_connect(ArgReader& r) {
  ConnectCommand cmd;
  std::optional<std::string> name;
  TARN_CHECK(each_argument(
      r,
      [&](std::string_view opt) -> Result<void> {
        if (opt == "--listen" || opt == "-l") {
          TARN_TRY(auto v, r.value(opt));
          TARN_TRY(auto where, parse_listen(v));
          cmd.listen = where.endpoint;
          cmd.listen_name = std::move(where.name);
          cmd.listen_given = true;
        } else if (opt == "--verbose" || opt == "-v") {
          TARN_CHECK(r.no_value(opt));
          cmd.verbose = true;
        } else if (opt == "--no-wait") {
          TARN_CHECK(r.no_value(opt));
          cmd.no_wait = true;
        } else if (opt == "--address" || opt == "-a") {
          TARN_TRY(auto v, r.value(opt));
          boost::system::error_code ec;
          auto ip = ip_address(v, ec);
          if (ec) return usage(fmt::format("'{}' is not an IP address", v));
          cmd.address = ip;
        } else if (opt == "--usb") {
          cmd.usb = true;
          // "--usb=UDID", or "--usb UDID" when the next argument is one.
          if (auto v = r.take_inline()) {
            if (!looks_like_udid(*v)) return usage(fmt::format("'{}' is not a device's UDID", *v));
            cmd.udid = std::move(*v);
          } else if (auto* next = r.peek_positional(); next && looks_like_udid(*next)) {
            cmd.udid = r.positional();
          }
        } else {
          return r.unknown(opt);
        }
        return ok();
      },
      &name, false, ""));
  if (name) {
    TARN_TRY(cmd.name, profile_name(std::move(*name)));
  }
  if (cmd.usb && cmd.address) return usage("'--usb' and '--address' exclude each other");
  return Command(cmd);
}

// Has its own loop because each_argument can store just one positional.
Result<Command> parse_rename(ArgReader& r) {
  std::vector<std::string> names;
  while (!r.done()) {
    if (r.at_option()) {
      auto opt = r.option();
      if (opt == "--") continue;
      return r.unknown(opt);
    }
    if (names.size() == 2) return r.extra(r.positional());
    names.push_back(r.positional());
  }
  if (names.size() < 2) return usage("usage: tarn rename NAME NEW-NAME");
  // The new name must pass the rules for profile names; the old one is passed on as typed.
  TARN_TRY(auto to, profile_name(names[1]));
  return Command(RenameCommand{names[0], std::move(to)});
}

Result<Command> parse_service(ArgReader& r) {
  ServiceCommand cmd;
  std::optional<std::string> action, name;
  while (!r.done()) {
    if (r.at_option()) {
      auto opt = r.option();
      if (opt == "--") continue;
      return r.unknown(opt);
    }
    if (!action) {
      action = r.positional();
    } else if (!name) {
      TARN_TRY(name, profile_name(r.positional()));
    } else {
      return r.extra(r.positional());
    }
  }
  if (action == "install") {
    cmd.action = ServiceCommand::Action::Install;
  } else if (action == "remove" || action == "uninstall") {
    cmd.action = ServiceCommand::Action::Remove;
  } else if (!action) {
    return usage("missing what to do: tarn service install|remove [NAME]");
  } else {
    return usage(
        fmt::format("'{}' is not something 'tarn service' does: install or remove", *action));
  }
  cmd.name = std::move(name);
  return Command(cmd);
}

Result<Command> parse_status(ArgReader& r) {
  StatusCommand cmd;
  TARN_CHECK(each_argument(
      r,
      [&](std::string_view opt) -> Result<void> {
        if (opt != "--json") return r.unknown(opt);
        cmd.json = true;
        return r.no_value(opt);
      },
      nullptr, false, ""));
  return Command(cmd);
}

Result<Command> parse_list(ArgReader& r) {
  ListCommand cmd;
  TARN_CHECK(each_argument(
      r,
      [&](std::string_view opt) -> Result<void> {
        if (opt != "--json") return r.unknown(opt);
        cmd.json = true;
        return r.no_value(opt);
      },
      nullptr, false, ""));
  return Command(cmd);
}

// The options of the commands that reach a device for one run. `done`:
// whether `opt` was one of them.
Result<bool> device_option(ArgReader& r, std::string_view opt, DeviceChoice& device) {
  if (opt == "--device" || opt == "-d") {
    TARN_TRY(auto v, r.value(opt));
    TARN_TRY(device.name, profile_name(std::move(v)));
  } else if (opt == "--address" || opt == "-a") {
    TARN_TRY(auto v, r.value(opt));
    boost::system::error_code ec;
    auto ip = boost::asio::ip::make_address(v, ec);
    if (ec) return usage(fmt::format("'{}' is not an IP address", v));
    device.address = ip;
  } else if (opt == "--usb") {
    device.usb = true;
    if (auto v = r.take_inline()) {
      if (!looks_like_udid(*v)) return usage(fmt::format("'{}' is not a device's UDID", *v));
      device.udid = std::move(*v);
    } else if (auto* next = r.peek_positional(); next && looks_like_udid(*next)) {
      device.udid = r.positional();
    }
  } else {
    return false;
  }
  if (device.usb && device.address) return usage("'--usb' and '--address' exclude each other");
  return true;
}

Result<std::size_t> parse_jobs(std::string_view text) {
  auto n = parse_decimal<std::size_t>(text);
  if (!n || *n == 0 || *n > kMaxTransferStreams) {
    return usage(fmt::format("'{}' is not a number of files at once: give 1 to {}", text,
                             kMaxTransferStreams));
  }
  return *n;
}

// Reads every argument of a command that reaches a device: its options
// into `device`, `json` and `jobs` (when it takes them), the rest in order.
Result<std::vector<std::string>> device_arguments(ArgReader& r, DeviceChoice& device, bool* json,
                                                  std::size_t* jobs) {
  std::vector<std::string> rest;
  while (!r.done()) {
    if (!r.at_option()) {
      rest.push_back(r.positional());
      continue;
    }
    auto opt = r.option();
    if (opt == "--") continue;
    TARN_TRY(bool known, device_option(r, opt, device));
    if (known) continue;
    if (json && opt == "--json") {
      TARN_CHECK(r.no_value(opt));
      *json = true;
    } else if (jobs && (opt == "--jobs" || opt == "-j")) {
      TARN_TRY(auto v, r.value(opt));
      TARN_TRY(*jobs, parse_jobs(v));
    } else {
      return r.unknown(opt);
    }
  }
  return rest;
}

// A device path of the command: its device must be the one the others
// name.
Result<std::string> device_path_of(const std::string& text, DeviceChoice& device) {
  TARN_TRY(auto p, parse_device_path(text));
  if (p.device) {
    if (device.name && *device.name != *p.device) {
      return usage(fmt::format("'{}' is on {}, but this command reaches {}: one device at a time",
                               text, *p.device, *device.name));
    }
    device.name = p.device;
  }
  return p.path;
}

Result<Command> parse_ls(ArgReader& r) {
  LsCommand cmd;
  TARN_TRY(auto rest, device_arguments(r, cmd.device, &cmd.json, nullptr));
  if (rest.size() > 1) return r.extra(rest[1]);
  if (!rest.empty()) {
    TARN_TRY(cmd.path, device_path_of(rest[0], cmd.device));
  }
  return Command(cmd);
}

Result<Command> parse_pull(ArgReader& r) {
  PullCommand cmd;
  TARN_TRY(auto rest, device_arguments(r, cmd.device, &cmd.json, &cmd.jobs));
  if (rest.size() < 2) return usage("usage: tarn pull DEVICE-PATH... LOCAL-PATH");
  cmd.local = rest.back();
  rest.pop_back();
  for (const auto& source : rest) {
    TARN_TRY(auto path, device_path_of(source, cmd.device));
    cmd.sources.push_back(std::move(path));
  }
  return Command(cmd);
}

Result<Command> parse_push(ArgReader& r) {
  PushCommand cmd;
  TARN_TRY(auto rest, device_arguments(r, cmd.device, &cmd.json, &cmd.jobs));
  if (rest.size() < 2) return usage("usage: tarn push LOCAL-PATH... DEVICE-PATH");
  TARN_TRY(cmd.dest, device_path_of(rest.back(), cmd.device));
  rest.pop_back();
  cmd.sources = std::move(rest);
  return Command(cmd);
}

Result<Command> parse_photos(ArgReader& r) {
  PhotosCommand cmd;
  std::vector<std::string> rest;
  while (!r.done()) {
    if (!r.at_option()) {
      rest.push_back(r.positional());
      continue;
    }
    auto opt = r.option();
    if (opt == "--") continue;
    TARN_TRY(bool known, device_option(r, opt, cmd.device));
    if (known) continue;
    if (opt == "--json") {
      TARN_CHECK(r.no_value(opt));
      cmd.json = true;
    } else if (opt == "--jobs" || opt == "-j") {
      TARN_TRY(auto v, r.value(opt));
      TARN_TRY(cmd.jobs, parse_jobs(v));
    } else if (opt == "--from") {
      TARN_TRY(auto v, r.value(opt));
      TARN_TRY(cmd.from, device_path_of(v, cmd.device));
    } else {
      return r.unknown(opt);
    }
  }
  if (rest.empty()) return usage("usage: tarn photos LOCAL-FOLDER");
  if (rest.size() > 1) return r.extra(rest[1]);
  cmd.local = rest[0];
  return Command(cmd);
}

Result<Command> parse_completion(ArgReader& r) {
  std::optional<std::string> shell;
  TARN_CHECK(each_argument(
      r, [&](std::string_view opt) -> Result<void> { return r.unknown(opt); }, &shell, true,
      "the shell: tarn completion bash|zsh|fish"));
  if (*shell != "bash" && *shell != "zsh" && *shell != "fish") {
    return usage(fmt::format("'{}' is not a shell tarn completes for: bash, zsh or fish", *shell));
  }
  return Command(CompletionCommand{*shell});
}

}  // namespace

Result<ListenAddress> parse_listen(std::string_view text) {
  std::string_view host = "127.0.0.1";
  std::string_view port = text;
  if (auto colon = text.rfind(':'); colon != std::string_view::npos) {
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
      host = host.substr(1, host.size() - 2);
    } else if (host.find(':') != std::string_view::npos) {
      return usage(fmt::format("'{}': write an IPv6 address in brackets, as [::1]:{}", text,
                               kDefaultGatewayPort));
    }
  }
  auto number = parse_decimal<std::uint16_t>(port);
  if (!number) {
    return usage(fmt::format("'{}' is not a listening address: give HOST:PORT or a port", text));
  }
  boost::system::error_code bad;
  auto ip = ip_address(host, bad);
  if (!bad) return ListenAddress{boost::asio::ip::tcp::endpoint(ip, *number), std::nullopt};
  // A host name: letters, digits, "-" and "." (RFC 1123), "_" as some
  // local names have.
  bool name = !host.empty() && std::all_of(host.begin(), host.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_';
  });
  if (!name) return usage(fmt::format("'{}' is neither an IP address nor a host name", host));
  return ListenAddress{boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(),
                                                      *number),
                       std::string(host)};
}

// Judges the form alone: 24 to 64 hexadecimal digits or dashes. Whether such a device exists is
// not known here.
bool looks_like_udid(std::string_view text) {
  if (text.size() < 24 || text.size() > 64) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '-';
  });
}

Result<DevicePath> parse_device_path(std::string_view text) {
  DevicePath out;
  std::string_view path = text;
  if (!text.starts_with('/')) {
    auto colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0) {
      return usage(fmt::format(
          "'{}' is not a device path: write /MOUNT/PATH, or NAME:/MOUNT/PATH for the device NAME "
          "(see 'tarn ls')",
          text));
    }
    TARN_TRY(out.device, profile_name(std::string(text.substr(0, colon))));
    path = text.substr(colon + 1);
    if (path.empty()) path = "/";
    if (!path.starts_with('/')) {
      return usage(fmt::format("'{}' is not a device path: the path after '{}:' begins with /",
                               text, *out.device));
    }
  }
  TARN_TRY(out.path, clean_device_path(path));
  return out;
}

std::span<const std::string_view> command_names() { return kCommands; }

std::vector<std::string_view> command_options(std::string_view command) {
  static constexpr std::string_view kDevice[] = {"--device", "--address", "--usb"};
  std::vector<std::string_view> out;
  auto add_device = [&] { out.insert(out.end(), std::begin(kDevice), std::end(kDevice)); };
  if (command == "pair") out = {"--name", "--address", "--timeout"};
  if (command == "import") out = {"--name"};
  if (command == "list" || command == "status") out = {"--json"};
  if (command == "connect") out = {"--listen", "--address", "--usb", "--no-wait", "--verbose"};
  if (command == "ls") out = {"--json"}, add_device();
  if (command == "pull" || command == "push") out = {"--json", "--jobs"}, add_device();
  if (command == "photos") out = {"--json", "--jobs", "--from"}, add_device();
  out.push_back("--help");
  return out;
}

Result<Command> parse_command(std::span<const std::string> args) {
  if (args.empty()) return Command(HelpCommand{});
  std::string_view first = args[0];
  if (is_help(first)) return Command(HelpCommand{});
  if (first == "-V" || first == "--version" || first == "version") return Command(VersionCommand{});
  if (first == "help") {
    if (args.size() > 2) return usage("'tarn help' takes at most one command name");
    if (args.size() == 2 && !is_command(args[1])) {
      return usage(fmt::format("unknown command '{}'", args[1]));
    }
    return Command(HelpCommand{args.size() == 2 ? args[1] : std::string()});
  }
  auto rest = args.subspan(1);
  for (const auto& a : rest) {
    if (a == "--") break;
    if (is_help(a) && is_command(first)) return Command(HelpCommand{std::string(first)});
  }
  ArgReader r(first, rest);
  if (first == "pair") return parse_pair(r);
  if (first == "import") return parse_import(r);
  if (first == "list") return parse_list(r);
  if (first == "ls") return parse_ls(r);
  if (first == "pull") return parse_pull(r);
  if (first == "push") return parse_push(r);
  if (first == "photos") return parse_photos(r);
  if (first == "completion") return parse_completion(r);
  if (first == "forget") return parse_forget(r);
  if (first == "connect") return parse_connect(r);
  if (first == "rename") return parse_rename(r);
  if (first == "service") return parse_service(r);
  if (first == "status") return parse_status(r);
  if (first.starts_with('-')) return usage(fmt::format("unknown option '{}'", first));
  return usage(fmt::format("unknown command '{}'", first));
}

// A topic that matches no command, including the empty one, gets the general text at the end. The
// literals are printed as they stand, so their lines start at the left margin and indentation
// would show up in the output.
std::string help_text(std::string_view topic) {
  if (topic == "pair") {
    return R"(Usage: tarn pair [--name NAME] [--address IP] [--timeout TIME]

Pairs this computer with a device. Shows a QR code (and the same code as
text); scan it with the tarn app on the device, or hand the text to it. The
device answers with its name, port and public key, which are saved as a
device profile for 'tarn connect'.

Options:
  --name NAME      the profile's name (default: the device's host name)
  --address IP     this computer's address as the device should reach it
                   (default: the address of the interface on the default
                   route)
  --timeout TIME   how long to wait for the device: seconds (90, 90s) or
                   minutes (2m); default 3m
)";
  }
  if (topic == "import") {
    return R"(Usage: tarn import FILE|- [--name NAME]

Adds a device from the connection text that the tarn app exports
("generate-config"): four lines giving ip, port, hostname and pubkey. Use -
to read it from standard input.

Options:
  --name NAME      the profile's name (default: the device's host name)
)";
  }
  if (topic == "list") {
    return R"(Usage: tarn list [--json]

Shows the paired devices: the profile name, the device's host name, its
address and the start of its public key.

Options:
  --json           one JSON array, an object per device, with the whole key
)";
  }
  if (topic == "ls") {
    return R"(Usage: tarn ls [[NAME:]/MOUNT/PATH] [--json] [--device NAME] [--address IP | --usb [UDID]]

Lists a folder of the device (or shows one file): size, modification time
and name, folders with a "/" after the name. Without a path, the device's
root: its mounts.

A device path is /MOUNT/PATH on the only paired device, or NAME:/MOUNT/PATH
on the device NAME (as 'tarn list' names it); --device NAME does the same.

Options:
  --json               one JSON array, an object per entry
  -d, --device NAME    the device, when several are paired
  -a, --address IP     the device's address for this run
      --usb [UDID]     over the USB cable (through usbmuxd)
)";
  }
  if (topic == "pull") {
    return R"(Usage: tarn pull [NAME:]/MOUNT/PATH... LOCAL-PATH [--jobs N] [--json] [--device NAME]
                  [--address IP | --usb [UDID]]

Copies files and folders off the device, through the encrypted tunnel (no
'tarn connect' needed). With one source, LOCAL-PATH is the copy's name, or
the folder it goes into when it is one; with several it must be a folder.
Modification times are kept, files already there are replaced.

A file lands whole: it is written as .tarn-XXXXXXXX.NAME beside its place
and renamed when complete. When the link drops, the copy goes on from where
it stopped once the device is back (for up to 30 s); stopped with Ctrl-C or
killed, the same command later goes on from the part it left.

Options:
  -j, --jobs N         files at once, 1 to 16 (default 8)
      --json           a JSON summary on standard output instead of the line
  -d, --device NAME    the device, when several are paired
  -a, --address IP     the device's address for this run
      --usb [UDID]     over the USB cable (through usbmuxd)

On a terminal a progress bar shows the share done, the rate, the time left
and the files in flight. Exit status 0 when every file came, 1 otherwise.
)";
  }
  if (topic == "push") {
    return R"(Usage: tarn push LOCAL-PATH... [NAME:]/MOUNT/PATH [--jobs N] [--json] [--device NAME]
                  [--address IP | --usb [UDID]]

Copies files and folders onto the device, through the encrypted tunnel (no
'tarn connect' needed). With one source, the device path is the copy's name,
or the folder it goes into when it is one; with several it must be a
folder. Modification times are kept, files already there are replaced.

A file lands whole: it goes to .tarn-XXXXXXXX.NAME beside its place and is
moved there when complete (the camera roll, which takes no other names,
gets each picture in one piece). When the link drops, the copy goes on from
what the device holds once it is back; stopped with Ctrl-C or killed, the
same command later does the same.

Options:
  -j, --jobs N         files at once, 1 to 16 (default 8)
      --json           a JSON summary on standard output instead of the line
  -d, --device NAME    the device, when several are paired
  -a, --address IP     the device's address for this run
      --usb [UDID]     over the USB cable (through usbmuxd)
)";
  }
  if (topic == "photos") {
    return R"(Usage: tarn photos LOCAL-FOLDER [--from /MOUNT] [--jobs N] [--json] [--device NAME]
                    [--address IP | --usb [UDID]]

Copies the pictures and videos of the device's camera roll that LOCAL-FOLDER
does not have yet (a file of the same name and size counts as had), with
their times. Run it again later: it copies only what is new.

The camera roll is found among the device's mounts by itself (the one that
takes no folders); --from names it when there are several.

Options:
      --from /MOUNT    the camera roll's mount
  -j, --jobs N         files at once, 1 to 16 (default 8)
      --json           a JSON summary on standard output instead of the line
  -d, --device NAME    the device, when several are paired
  -a, --address IP     the device's address for this run
      --usb [UDID]     over the USB cable (through usbmuxd)
)";
  }
  if (topic == "completion") {
    return R"(Usage: tarn completion bash|zsh|fish

Prints the shell's completion script for tarn: commands, options and the
names of the paired devices. Load it in the running shell, or for good:

  bash   source <(tarn completion bash)       or in ~/.bashrc
  zsh    source <(tarn completion zsh)        or in ~/.zshrc
  fish   tarn completion fish | source        or save it as
         ~/.config/fish/completions/tarn.fish
)";
  }
  if (topic == "forget") {
    return R"(Usage: tarn forget NAME

Removes a device's profile. To use the device again, pair it again.
)";
  }
  if (topic == "connect") {
    return fmt::format(
        R"(Usage: tarn connect [NAME] [--listen ADDRESS] [--address IP | --usb [UDID]]
                    [--no-wait] [--verbose]

Opens the encrypted tunnel to a paired device and serves its files as a
WebDAV folder on this computer, for Finder, Windows Explorer, davfs2, rclone,
cadaver or a browser. Runs until Ctrl-C; when the tunnel drops it connects
again by itself. A device that cannot be reached at the start is waited for.
When the device's address has changed, it is looked up by its name on the
local network (NAME.local) and the profile is updated. A device that does
not accept this computer (it is not paired with it) ends it with status 1
and says how to pair.

NAME may be left out when only one device is paired.

Options:
  -l, --listen ADDRESS   where the WebDAV folder is served: HOST:PORT or a
                         port (default: 127.0.0.1 and [::1] on the device's
                         own port, {0} for the first device paired). A host
                         name is served on each of its addresses (localhost:
                         127.0.0.1 and [::1]). Any address other than
                         loopback lets other computers on the network read
                         and change the device's files.
  -a, --address IP       the device's address for this run
      --usb [UDID]       reach the device over its USB cable (through
                         usbmuxd), the one with this UDID or the only one
      --no-wait          fail at once (status 1) when the device cannot be
                         reached at the start, instead of waiting for it
  -v, --verbose          print one line per request

On a terminal a status line shows the transfers in progress.
)",
        kDefaultGatewayPort);
  }
  if (topic == "rename") {
    return R"(Usage: tarn rename NAME NEW-NAME

Gives a device's profile another name. A background service of the device
(tarn service) keeps running under the old name: remove it first, and
install it again under the new one.
)";
  }
  if (topic == "service") {
    return R"(Usage: tarn service install|remove [NAME]

install  runs 'tarn connect NAME' in the background from now on and at every
         login: a systemd user service (tarn-connect@NAME), or on macOS a
         launchd agent (local.tarn.connect.NAME)
remove   stops it and removes it

NAME may be left out when only one device is paired. 'tarn status' shows
the services and their devices.
)";
  }
  if (topic == "status") {
    return R"(Usage: tarn status [--json]

Shows this computer's key (the fingerprint the device names when it pairs
a computer) and every paired device: whether its background service is
installed and running, the address of its WebDAV folder, whether the device
accepts this computer (from the running 'tarn connect', or else asked with
one tunnel, at most 3 s) and whether a running 'tarn connect' has its device
connected.

Options:
  --json           one JSON object: this computer's key and every device
)";
  }
  return R"(tarn: browse and change the files of your iOS device over WebDAV

Usage: tarn COMMAND [OPTIONS]

Commands:
  pair              pair with a device by QR code
  import FILE|-     add a device from the connection text the app exports
  list              show the paired devices
  forget NAME       remove a paired device
  rename NAME NEW   give a paired device another name
  connect [NAME]    serve a device's files as a local WebDAV folder
  service install|remove [NAME]
                    keep 'tarn connect' running in the background
  status            this computer's key; the devices, their services and
                    connections, and whether they accept this computer
  ls [PATH]         list a folder of the device
  pull PATH... LOCAL
                    copy files and folders off the device
  push LOCAL... PATH
                    copy files and folders onto the device
  photos LOCAL      copy the camera roll's new pictures
  completion SHELL  the completion script for bash, zsh or fish

Device paths are /MOUNT/PATH, or NAME:/MOUNT/PATH when several devices are
paired: tarn ls /, tarn pull /Files/notes.txt ., tarn push *.pdf phone:/Files

Options:
  -h, --help        show help; 'tarn help COMMAND' for one command
  -V, --version     show the version

Getting started:
  tarn pair         then scan the QR code with the tarn app
  tarn connect      then open the address it prints

Device profiles and this computer's key (identity.key) are kept in
$XDG_CONFIG_HOME/tarn (~/.config/tarn).
)";
}

}  // namespace tarn::client
