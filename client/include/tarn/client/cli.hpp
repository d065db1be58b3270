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
struct ListCommand {};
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
  bool verbose = false;       // one line per request
  bool no_wait = false;       // fail at once when the device cannot be reached at start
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
struct StatusCommand {};

using Command = std::variant<HelpCommand, VersionCommand, PairCommand, ImportCommand,
                             ListCommand, ForgetCommand, ConnectCommand, RenameCommand,
                             ServiceCommand, StatusCommand>;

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
