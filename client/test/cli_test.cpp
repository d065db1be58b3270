// The command line: what each command accepts and how it refuses the rest.
#include "tarn/client/cli.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace tarn::client {
namespace {

// Splits at whitespace, so a test line cannot express an argument that is empty or holds a space.
// An empty line gives no arguments at all.
std::vector<std::string> split(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// The words begin with the command: the program's own name is not among them.
Result<Command> parse(const std::string& line) {
  auto args = split(line);
  return parse_command(args);
}

TEST(Cli, HelpAndVersionForms) {
  struct Case {
    std::string line;
    std::string topic;  // "!" for the version
  };
  // The empty topic is the general help, which a bare "tarn" also gives. A help option behind a
  // command asks for that command's help, even after a positional argument: "connect phone -h"
  // yields the topic "connect" and no connection.
  for (const auto& c : std::vector<Case>{{"", ""},
                                         {"-h", ""},
                                         {"--help", ""},
                                         {"help", ""},
                                         {"help connect", "connect"},
                                         {"pair --help", "pair"},
                                         {"connect phone -h", "connect"},
                                         {"-V", "!"},
                                         {"--version", "!"},
                                         {"version", "!"}}) {
    auto cmd = parse(c.line);
    // Fatal, because the lines below dereference the result.
    ASSERT_TRUE(cmd) << c.line << ": " << cmd.error().to_string();
    if (c.topic == "!") {
      EXPECT_TRUE(std::holds_alternative<VersionCommand>(*cmd)) << c.line;
    } else {
      ASSERT_TRUE(std::holds_alternative<HelpCommand>(*cmd)) << c.line;
      EXPECT_EQ(std::get<HelpCommand>(*cmd).topic, c.topic) << c.line;
    }
  }
}

// Covers both spellings of an option, the value as the next word and the value after "=", and the
// default that applies when the option is absent.
TEST(Cli, PairOptions) {
  auto cmd = parse("pair --name my-phone --address 192.168.1.5 --timeout 2m");
  ASSERT_TRUE(cmd) << cmd.error().to_string();
  auto& pair = std::get<PairCommand>(*cmd);
  EXPECT_EQ(pair.name, "my-phone");
  EXPECT_EQ(pair.address, "192.168.1.5");
  // The suffix m counts minutes, so "2m" is 2 * 60 = 120 seconds; the bare 45 further down counts
  // seconds.
  EXPECT_EQ(pair.timeout, std::chrono::seconds(120));

  cmd = parse("pair --timeout=45");
  ASSERT_TRUE(cmd);
  EXPECT_EQ(std::get<PairCommand>(*cmd).timeout, std::chrono::seconds(45));
  EXPECT_FALSE(std::get<PairCommand>(*cmd).name);
  // Without --timeout the limit is three minutes.
  EXPECT_EQ(std::get<PairCommand>(parse("pair").value()).timeout, std::chrono::seconds(180));
}

TEST(Cli, ConnectOptions) {
  auto cmd = parse("connect phone --listen 127.0.0.1:8080 -v");
  ASSERT_TRUE(cmd) << cmd.error().to_string();
  auto& c = std::get<ConnectCommand>(*cmd);
  EXPECT_EQ(c.name, "phone");
  EXPECT_EQ(c.listen.port(), 8080);
  // listen always holds a usable address, so this flag is what tells an address the user gave from
  // the default one, even where the two are equal.
  EXPECT_TRUE(c.listen_given);
  EXPECT_TRUE(c.verbose);

  auto plain = std::get<ConnectCommand>(parse("connect").value());
  EXPECT_FALSE(plain.name);
  EXPECT_FALSE(plain.listen_given);
  EXPECT_EQ(plain.listen.address().to_string(), "127.0.0.1");
  EXPECT_EQ(plain.listen.port(), kDefaultGatewayPort);

  // "--" ends the options: a profile may be named like one.
  auto dashed = parse("connect -- -odd");
  EXPECT_FALSE(dashed) << "'-odd' is no valid profile name either";
}

TEST(Cli, ConnectReachesTheDeviceHowItIsTold) {
  auto address = std::get<ConnectCommand>(
      parse("connect phone --address 10.1.2.3 --no-wait").value());
  EXPECT_EQ(address.address->to_string(), "10.1.2.3");
  EXPECT_TRUE(address.no_wait);
  EXPECT_FALSE(address.usb);

  const std::string udid = "00008030-001A2C3E0A12802E";
  struct Case {
    std::string line;
    std::optional<std::string> name, udid;
  };
  for (const auto& c : std::vector<Case>{
           {"connect --usb", std::nullopt, std::nullopt},
           {"connect phone --usb", "phone", std::nullopt},
           {"connect --usb phone", "phone", std::nullopt},  // not a UDID: the profile
           {"connect --usb " + udid, std::nullopt, udid},
           {"connect --usb " + udid + " phone", "phone", udid},
           {"connect phone --usb=" + udid, "phone", udid},
       }) {
    auto cmd = parse(c.line);
    ASSERT_TRUE(cmd) << c.line << ": " << cmd.error().to_string();
    auto& connect = std::get<ConnectCommand>(*cmd);
    EXPECT_TRUE(connect.usb) << c.line;
    EXPECT_EQ(connect.name, c.name) << c.line;
    EXPECT_EQ(connect.udid, c.udid) << c.line;
  }
}

// Names may hold letters outside ASCII, and "service remove" needs no name, unlike the install
// line, which passes one.
TEST(Cli, RenameServiceStatus) {
  auto rename = std::get<RenameCommand>(parse("rename iPhone-2 Zoé").value());
  EXPECT_EQ(rename.from, "iPhone-2");
  EXPECT_EQ(rename.to, "Zoé");
  auto install = std::get<ServiceCommand>(parse("service install phone").value());
  EXPECT_EQ(install.action, ServiceCommand::Action::Install);
  EXPECT_EQ(install.name, "phone");
  auto remove = std::get<ServiceCommand>(parse("service remove").value());
  EXPECT_EQ(remove.action, ServiceCommand::Action::Remove);
  EXPECT_FALSE(remove.name);
  EXPECT_TRUE(std::holds_alternative<StatusCommand>(parse("status").value()));
}

TEST(Cli, ImportListForget) {
  auto imp = parse("import conf.toml --name=ipad");
  ASSERT_TRUE(imp);
  EXPECT_EQ(std::get<ImportCommand>(*imp).file, "conf.toml");
  EXPECT_EQ(std::get<ImportCommand>(*imp).name, "ipad");
  EXPECT_EQ(std::get<ImportCommand>(parse("import -").value()).file, "-");
  EXPECT_TRUE(std::holds_alternative<ListCommand>(parse("list").value()));
  EXPECT_TRUE(std::holds_alternative<LsCommand>(parse("ls").value()));
  EXPECT_EQ(std::get<ForgetCommand>(parse("forget phone").value()).name, "phone");
}

// Each line must fail as InvalidInput with a message that contains the given fragment. Fragments
// leave the rest of the wording free to change, but they do pin the offending word where they
// quote it.
TEST(Cli, UsageErrorsSayWhatIsWrong) {
  struct Case {
    std::string line;
    std::string says;
  };
  // Some cases mark a limit. The time limit is bounded at both ends, as 0 and 61m are refused.
  // Port 70000 is past 65535, the largest a port can be. "::1:80" could be an address that ends in
  // 80, so an IPv6 address with a port needs brackets. Names with a path separator or a leading
  // dot are refused in rename and pair alike, since the name becomes a file name.
  for (const auto& c : std::vector<Case>{
           {"frobnicate", "unknown command 'frobnicate'"},
           {"--frob", "unknown option '--frob'"},
           {"pair --bogus", "unknown option '--bogus' for 'tarn pair'"},
           {"pair --name", "'--name' needs a value"},
           {"pair --name ../etc", "is not a usable device name"},
           {"pair --name .hidden", "is not a usable device name"},
           {"pair --address 10.0.0", "is not an IP address"},
           {"pair --address ::1", "IPv4"},
           {"pair --timeout 0", "is not a time limit"},
           {"pair --timeout 2h", "is not a time limit"},
           {"pair --timeout 61m", "is not a time limit"},
           {"pair extra", "unexpected argument 'extra'"},
           {"import", "missing the file"},
           {"import a b", "unexpected argument 'b'"},
           {"forget", "missing the name"},
           {"connect a b", "unexpected argument 'b'"},
           {"connect --listen", "'--listen' needs a value"},
           {"connect --listen nowhere", "not a listening address"},
           {"connect --listen 127.0.0.1:70000", "not a listening address"},
           {"connect --listen ::1:80", "in brackets"},
           {"connect --verbose=yes", "'--verbose' takes no value"},
           {"help a b", "at most one"},
           {"help nosuch", "unknown command 'nosuch'"},
           {"nosuch --help", "unknown command 'nosuch'"},
           {"connect --address nowhere", "not an IP address"},
           {"connect --usb --address 10.0.0.1", "exclude each other"},
           {"connect --usb=xyz", "not a device's UDID"},
           {"rename phone", "usage: tarn rename"},
           {"rename phone ../x", "is not a usable device name"},
           {"rename a b c", "unexpected argument 'c'"},
           {"service", "missing what to do"},
           {"service start phone", "'start' is not something"},
           {"service install a b", "unexpected argument 'b'"},
           {"status extra", "unexpected argument 'extra'"},
       }) {
    auto cmd = parse(c.line);
    ASSERT_FALSE(cmd) << c.line;
    // The kind is checked apart from the text: a caller can tell a usage error from a failure at
    // run time by it.
    EXPECT_EQ(cmd.error().kind(), ErrorKind::InvalidInput) << c.line;
    EXPECT_NE(cmd.error().message().find(c.says), std::string::npos)
        << c.line << " said: " << cmd.error().message();
  }
}

TEST(Cli, ListenAddresses) {
  struct Case {
    std::string text;
    std::string address;  // or the name to resolve
    unsigned port;
    bool name = false;
  };
  for (const auto& c : std::vector<Case>{{"8080", "127.0.0.1", 8080},
                                         {"0", "127.0.0.1", 0},
                                         {"localhost:81", "localhost", 81, true},
                                         {"my-mac.local:82", "my-mac.local", 82, true},
                                         {"0.0.0.0:4918", "0.0.0.0", 4918},
                                         {"[::1]:9000", "::1", 9000}}) {
    auto where = parse_listen(c.text);
    ASSERT_TRUE(where) << c.text << ": " << where.error().to_string();
    EXPECT_EQ(where->name.has_value(), c.name) << c.text;
    EXPECT_EQ(c.name ? *where->name : where->endpoint.address().to_string(), c.address) << c.text;
    EXPECT_EQ(where->endpoint.port(), c.port) << c.text;
  }
  auto named = parse_command(std::vector<std::string>{"connect", "--listen", "localhost:81"});
  ASSERT_TRUE(named);
  EXPECT_EQ(std::get<ConnectCommand>(*named).listen_name, "localhost");
  EXPECT_EQ(std::get<ConnectCommand>(*named).listen.port(), 81);
  for (const char* bad : {"my mac:80", "a/b:80", ":80"}) {
    auto refused = parse_listen(bad);
    ASSERT_FALSE(refused) << bad;
    EXPECT_NE(refused.error().message().find("neither an IP address nor a host name"),
              std::string::npos)
        << refused.error().message();
  }
}

TEST(Cli, EveryCommandHasItsOwnHelp) {
  auto overview = help_text("");
  for (const char* topic :
       {"pair", "import", "list", "forget", "connect", "rename", "service", "status"}) {
    auto text = help_text(topic);
    EXPECT_NE(text, overview) << topic;
    EXPECT_NE(text.find(std::string("Usage: tarn ") + topic), std::string::npos) << topic;
    EXPECT_NE(overview.find(std::string("  ") + topic), std::string::npos) << topic;
  }
}

}  // namespace
}  // namespace tarn::client
