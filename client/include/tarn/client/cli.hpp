// The command line of `tarn`: what each command takes, and the help texts.
#pragma once

#include "tarn/base/result.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace tarn::client {

// The gateway's address when none is given: loopback, and the port that
// carries the WebDAV RFC's number, rarely taken by anything else.
inline constexpr std::uint16_t kDefaultGatewayPort = 4918;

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
  boost::asio::ip::tcp::endpoint listen{boost::asio::ip::address_v4::loopback(),
                                        kDefaultGatewayPort};
  bool listen_given = false;  // --listen was used: its port is not replaced when busy
  bool verbose = false;       // one line per request
};

using Command = std::variant<HelpCommand, VersionCommand, PairCommand, ImportCommand,
                             ListCommand, ForgetCommand, ConnectCommand>;

// Parses the arguments after the program name. Errors are usage errors
// (InvalidInput) whose message says what was wrong; `tarn` prints them with
// a pointer to the help and exits with status 2.
Result<Command> parse_command(std::span<const std::string> args);

// Parses a --listen value: "HOST:PORT", "[V6]:PORT" or a bare port (on
// 127.0.0.1). Port 0 picks a free port.
Result<boost::asio::ip::tcp::endpoint> parse_listen(std::string_view text);

// The overview (empty topic) or one command's help. Unknown topics get the
// overview.
std::string help_text(std::string_view topic);

}  // namespace tarn::client
