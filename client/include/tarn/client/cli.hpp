// The command line of `tarn`: what each command takes, and the help texts.
#pragma once

#include "tarn/base/result.hpp"
#include "tarn/client/profile.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tarn::client {

// The gateway's port when neither --listen nor the profile gives one.
inline constexpr std::uint16_t kDefaultGatewayPort = kFirstGatewayPort;

struct HelpCommand {
  std::string topic;  // a command name, or empty for the overview
};
struct VersionCommand {};
struct PairCommand {
  std::optional<std::string> name;     // the profile's name; else from the host name
  std::optional<std::string> address;  // the address the device sends its reply to
  std::chrono::seconds timeout{180};
};
struct ImportCommand {
  std::string file;  // "-" for standard input
  std::optional<std::string> name;
};
struct ListCommand {
  bool json = false;
};
struct ForgetCommand {
  std::string name;
};
struct ConnectCommand {
  std::optional<std::string> name;
  // Without --listen: loopback (127.0.0.1 and ::1) on the profile's port.
  boost::asio::ip::tcp::endpoint listen{boost::asio::ip::address_v4::loopback(),
                                        kDefaultGatewayPort};
  bool listen_given = false;  // --listen was used
  // --listen's host when it is a name (localhost, say) rather than an
  // address: the gateway then listens on every address the name has, at
  // `listen`'s port.
  std::optional<std::string> listen_name;
  bool verbose = false;  // one line per request
  bool no_wait = false;  // fail at once when the device cannot be reached at start
  // --address: the device's address for this run, instead of the profile's.
  std::optional<boost::asio::ip::address> address;
  // --usb: through the USB multiplexer, to the device `udid` or the first.
  bool usb = false;
  std::optional<std::string> udid;
};
struct RenameCommand {
  std::string from, to;
};
struct ServiceCommand {
  enum class Action { Install, Remove };
  Action action = Action::Install;
  std::optional<std::string> name;
};
struct StatusCommand {
  bool json = false;
};

// How a command that copies or lists reaches its device: the profile
// ("NAME:" in front of a device path, or --device), and --address or --usb
// as for connect.
struct DeviceChoice {
  std::optional<std::string> name;
  std::optional<boost::asio::ip::address> address;
  bool usb = false;
  std::optional<std::string> udid;
};
struct LsCommand {
  DeviceChoice device;
  std::string path = "/";  // a clean device path
  bool json = false;
};
struct PullCommand {
  DeviceChoice device;
  std::vector<std::string> sources;  // clean device paths
  std::string local;
  std::size_t jobs = 0;  // 0: the default
  bool json = false;
};
struct PushCommand {
  DeviceChoice device;
  std::vector<std::string> sources;  // local paths
  std::string dest;                  // a clean device path
  std::size_t jobs = 0;
  bool json = false;
};
struct PhotosCommand {
  DeviceChoice device;
  std::string local;
  std::optional<std::string> from;  // the camera roll's mount, when not found by itself
  std::size_t jobs = 0;
  bool json = false;
};
struct CompletionCommand {
  std::string shell;  // bash, zsh or fish
};

using Command =
    std::variant<HelpCommand, VersionCommand, PairCommand, ImportCommand, ListCommand,
                 ForgetCommand, ConnectCommand, RenameCommand, ServiceCommand, StatusCommand,
                 LsCommand, PullCommand, PushCommand, PhotosCommand, CompletionCommand>;

// A device path as a person writes it: "/MOUNT/PATH" on the only device or
// the one --device names, "NAME:/MOUNT/PATH" on the device NAME ("NAME:"
// alone is its root). The path comes back clean.
struct DevicePath {
  std::optional<std::string> device;
  std::string path;
};
Result<DevicePath> parse_device_path(std::string_view text);

// The commands, for the help and the shell completions.
std::span<const std::string_view> command_names();
// The options a command takes (long forms), for the shell completions.
std::vector<std::string_view> command_options(std::string_view command);

// Parses the arguments after the program name. Errors are usage errors
// (InvalidInput) whose message says what was wrong; `tarn` prints them with
// a pointer to the help and exits with status 2.
Result<Command> parse_command(std::span<const std::string> args);

// A --listen value: an address and port, or a host name and the port.
struct ListenAddress {
  boost::asio::ip::tcp::endpoint endpoint;  // for a name, only its port counts
  std::optional<std::string> name;
};
// Parses a --listen value: "HOST:PORT", "[V6]:PORT" or a bare port (on
// 127.0.0.1); HOST is an address or a name. Port 0 picks a free port.
Result<ListenAddress> parse_listen(std::string_view text);

// The overview (empty topic) or one command's help. Unknown topics get the
// overview (parse_command refuses them).
std::string help_text(std::string_view topic);

// Whether `text` looks like a device's UDID (hexadecimal digits and dashes,
// 24 characters or more), as --usb takes one.
bool looks_like_udid(std::string_view text);

}  // namespace tarn::client
