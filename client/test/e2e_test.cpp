// tarn against the real daemon in a namespace sandbox: pairing, connecting,
// the errors a person sees, and a daemon that goes away and comes back.
#include "e2e_fixture.hpp"
#include "tarn/config/base64.hpp"
#include "tarn/config/pairing.hpp"
#include "tarn/testing/sandbox.hpp"

#include <gtest/gtest.h>
#include <zbar.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <thread>

namespace tarn {
namespace {

using namespace std::chrono_literals;
using testing::Sandbox;
using namespace client_e2e;

TEST_F(ClientE2e, PairingSavesTheDevicesKeyAndConnectReachesIt) {
  start_daemon();
  auto& pair = sandbox.spawn({testing::program_path("tarn"), "pair", "--address", "127.0.0.1",
                              "--timeout", "30", "--name", "phone"});
  auto code = wait_for_output(pair, R"((TA42~[A-Za-z0-9_-]+))");
  ASSERT_FALSE(code.empty()) << pair.stderr_text();
  EXPECT_NE(pair.stdout_text().find("\u2580"), std::string::npos) << "no QR code drawn";
  EXPECT_TRUE(wait_for_error_text(pair, "Waiting for the device"));
  // The companion app's part: hand the code to the daemon, which answers
  // tarn pair with one datagram.
  auto handed = sandbox.run({testing::program_path("tarnctl"), "pair", code});
  ASSERT_EQ(handed.status, 0) << handed.err;
  ASSERT_EQ(pair.wait(20s), 0) << pair.stderr_text();
  auto host = config::get_hostname().value();  // the sandbox shares the host name
  const std::string name = "phone";
  EXPECT_NE(pair.stdout_text().find("Paired with " + host + " at 127.0.0.1:28988."),
            std::string::npos)
      << pair.stdout_text();

  auto key = daemon_key();
  auto profile = sandbox.read_file(kProfiles + "/" + name + ".toml");
  ASSERT_TRUE(profile);
  auto saved = config::ConnectionConfig::from_toml(*profile);
  ASSERT_TRUE(saved) << *profile;
  EXPECT_EQ(saved->pubkey, key);
  EXPECT_EQ(saved->hostname, host);
  EXPECT_EQ(saved->ip, "127.0.0.1");
  EXPECT_EQ(saved->port, 28988);
  struct stat st {};
  ASSERT_EQ(::stat(sandbox.host(kProfiles + "/" + name + ".toml").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto list = tarn({"list"});
  EXPECT_NE(list.out.find(name), std::string::npos) << list.out;

  std::uint16_t port = 0;
  auto& gateway = connect(name, port);
  ASSERT_NE(port, 0);
  // The router's own answer for a path outside every mount: it came from
  // the daemon, through the tunnel.
  auto r = request(port, "GET", "/no-such-mount/file");
  EXPECT_EQ(r.status, 404) << r.head;
  EXPECT_EQ(r.body, "not found");
  EXPECT_TRUE(sandbox.wait_for_text(kLog, "connection established by 127.0.0.1:"));
  gateway.kill(SIGINT);
  EXPECT_EQ(gateway.wait(10s), 130) << gateway.stderr_text();
}

TEST_F(ClientE2e, AWrongKeyIsRefusedWithAdviceToPairAgain) {
  start_daemon();
  auto key = *config::Base64::decode(daemon_key());
  key[0] ^= 1;
  import("phone", config::Base64::encode(key));
  auto out = tarn({"connect", "phone"});
  EXPECT_EQ(out.status, 1);
  EXPECT_NE(out.err.find("tarn: phone at 127.0.0.1:28988 refused the tunnel"), std::string::npos)
      << out.err;
  EXPECT_NE(out.err.find("key may have changed"), std::string::npos) << out.err;
  EXPECT_NE(out.err.find("tarn pair --name phone"), std::string::npos) << out.err;
  EXPECT_TRUE(sandbox.wait_for_text(kLog, "failed to parse handshake message 0,2"));
}

TEST_F(ClientE2e, AnUnreachableDeviceSaysSo) {
  import("phone", config::Base64::encode(std::vector<std::uint8_t>(32, 1)), 9);
  // Nothing listens on port 9 in the sandbox, so the connect is refused. Without --no-wait tarn
  // would keep waiting for the device instead of ending with status 1.
  auto out = tarn({"connect", "phone", "--no-wait"});
  EXPECT_EQ(out.status, 1);
  EXPECT_NE(out.err.find("tarn: cannot reach phone at 127.0.0.1:9"), std::string::npos) << out.err;
  EXPECT_NE(out.err.find("Connection refused"), std::string::npos) << out.err;
  EXPECT_NE(out.err.find("same network"), std::string::npos) << out.err;

  // An unknown name fails without --no-wait too: there is no profile to wait for. The message
  // lists the names that do exist.
  auto none = tarn({"connect", "ghost"});
  EXPECT_EQ(none.status, 1);
  EXPECT_NE(none.err.find("no device named 'ghost'"), std::string::npos) << none.err;
  EXPECT_NE(none.err.find("Paired devices: phone"), std::string::npos) << none.err;
  // A missing profile must read as an unknown device, not as a failed file operation.
  EXPECT_EQ(none.err.find("os error"), std::string::npos) << none.err;
}

TEST_F(ClientE2e, ASecondPhoneOfTheSameNameIsKeptBesideTheFirst) {
  auto config = [](int key_byte) {
    return "ip = '127.0.0.1'\nport = 28988\nhostname = 'iPhone-de-Zoé'\npubkey = '" +
           config::Base64::encode(std::vector<std::uint8_t>(32, std::uint8_t(key_byte))) + "'\n";
  };
  auto first = tarn({"import", "-"}, config(1));
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_NE(first.out.find("Added 'iPhone-de-Zoé'"), std::string::npos) << first.out;
  auto again = tarn({"import", "-"}, config(1));  // the same phone: updated in place
  EXPECT_NE(again.out.find("Updated 'iPhone-de-Zoé'"), std::string::npos) << again.out;
  auto second = tarn({"import", "-"}, config(2));
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_NE(second.out.find("Added 'iPhone-de-Zoé-2'"), std::string::npos) << second.out;
  EXPECT_NE(second.err.find("'iPhone-de-Zoé' is the name of another device"), std::string::npos)
      << second.err;
  auto renamed = tarn({"rename", "iPhone-de-Zoé-2", "Zoés-iPad"});
  EXPECT_EQ(renamed.status, 0) << renamed.err;
  auto list = tarn({"list"});
  EXPECT_NE(list.out.find("iPhone-de-Zoé "), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("Zoés-iPad "), std::string::npos) << list.out;
  EXPECT_EQ(list.out.find("-2 "), std::string::npos) << list.out;

  auto help = tarn({"help", "nosuch"});
  EXPECT_EQ(help.status, 2);
  EXPECT_NE(help.err.find("unknown command 'nosuch'"), std::string::npos) << help.err;
}

TEST_F(ClientE2e, ADeviceAwayAtTheStartIsWaitedFor) {
  start_daemon();
  import("phone", daemon_key());
  daemon->kill(SIGKILL);
  ASSERT_TRUE(daemon->wait(10s));

  std::uint16_t port = 0;
  auto& gateway = sandbox.spawn(
      {testing::program_path("tarn"), "connect", "phone", "--listen", "127.0.0.1:0"});
  ASSERT_TRUE(wait_for_error_text(gateway, "Waiting for it; Ctrl-C to stop."))
      << gateway.stderr_text();
  EXPECT_NE(gateway.stderr_text().find("phone (127.0.0.1:28988) cannot be reached"),
            std::string::npos)
      << gateway.stderr_text();
  EXPECT_TRUE(gateway.running());

  std::filesystem::remove(sandbox.host(kLog));
  start_daemon();
  auto text = wait_for_output(gateway, R"(http://127\.0\.0\.1:(\d+)/)", 40s);
  ASSERT_FALSE(text.empty()) << gateway.stderr_text();
  port = std::uint16_t(std::stoi(text));
  EXPECT_EQ(request(port, "GET", "/x").status, 404);
  // One line says that it waits, however many attempts it took.
  auto err = gateway.stderr_text();
  EXPECT_EQ(err.find("cannot be reached"), err.rfind("cannot be reached")) << err;

  // Ctrl-C while waiting ends it at once.
  daemon->kill(SIGKILL);
  ASSERT_TRUE(daemon->wait(10s));
  gateway.kill(SIGINT);
  EXPECT_EQ(gateway.wait(10s), 130);
  auto& waiting = sandbox.spawn({testing::program_path("tarn"), "connect", "phone"});
  ASSERT_TRUE(wait_for_error_text(waiting, "Waiting for it")) << waiting.stderr_text();
  waiting.kill(SIGINT);
  EXPECT_EQ(waiting.wait(5s), 130) << waiting.stderr_text();
  auto& terminated = sandbox.spawn({testing::program_path("tarn"), "connect", "phone"});
  ASSERT_TRUE(wait_for_error_text(terminated, "Waiting for it")) << terminated.stderr_text();
  terminated.kill(SIGTERM);
  EXPECT_EQ(terminated.wait(5s), 143) << terminated.stderr_text();
}

TEST_F(ClientE2e, ADeviceThatMovedIsFoundByItsNameAndTheProfileFollows) {
  start_daemon();
  // The stored address reaches nothing (no route in the sandbox); the
  // device's name resolves, through the system's resolver, to where it is.
  sandbox.set_hosts("127.0.0.1 localhost\n127.0.0.1 sandbox-phone.local\n");
  import("phone", daemon_key(), 28988, "192.0.2.77", "sandbox-phone");
  std::uint16_t port = 0;
  auto& gateway = connect("phone", port);
  ASSERT_NE(port, 0) << gateway.stderr_text();
  EXPECT_EQ(request(port, "GET", "/x").status, 404);
  EXPECT_TRUE(wait_for_error_text(
      gateway, "phone answered at 127.0.0.1 (as sandbox-phone.local), not at 192.0.2.77"))
      << gateway.stderr_text();
  auto profile = config::ConnectionConfig::from_toml(
      sandbox.read_file(kProfiles + "/phone.toml").value());
  ASSERT_TRUE(profile);
  EXPECT_EQ(profile->ip, "127.0.0.1");
  gateway.kill(SIGINT);
  EXPECT_EQ(gateway.wait(10s), 130);

  // --address is for one run: the profile keeps what it has.
  import("pad", daemon_key(), 28988, "192.0.2.78", "no-such-name");
  auto& once = connect("pad", port, {"--address", "127.0.0.1"});
  ASSERT_NE(port, 0) << once.stderr_text();
  EXPECT_EQ(request(port, "GET", "/x").status, 404);
  EXPECT_EQ(
      config::ConnectionConfig::from_toml(sandbox.read_file(kProfiles + "/pad.toml").value())->ip,
      "192.0.2.78");
}

TEST_F(ClientE2e, ANewKeyInTheProfileIsTakenWithoutARestart) {
  start_daemon();
  import("phone", daemon_key());
  std::uint16_t port = 0;
  auto& gateway = connect("phone", port);
  ASSERT_NE(port, 0);
  EXPECT_EQ(request(port, "GET", "/x").status, 404);

  // The device's keys change (the app set tarn up again): the running
  // gateway cannot get in any more, and says what to do.
  auto fresh = sandbox.run({testing::program_path("tarnctl"), "regenerate-keys"});
  ASSERT_EQ(fresh.status, 0) << fresh.err;
  daemon->kill(SIGKILL);
  ASSERT_TRUE(daemon->wait(10s));
  std::filesystem::remove(sandbox.host(kLog));
  start_daemon();
  auto key = daemon_key();
  ASSERT_TRUE(wait_for_error_text(gateway, "tarn pair --name phone")) << gateway.stderr_text();

  // Pairing again writes the new key into the profile; the gateway takes it.
  import("phone", key);
  ASSERT_TRUE(wait_for_error_text(gateway, "The profile of phone changed (a new key)"))
      << gateway.stderr_text();
  ASSERT_TRUE(wait_for_error_text(gateway, "Reconnected to phone")) << gateway.stderr_text();
  EXPECT_EQ(request(port, "GET", "/x").status, 404);
  EXPECT_TRUE(gateway.running());
}

TEST_F(ClientE2e, EachDeviceKeepsItsPortOnBothLoopbackAddresses) {
  start_daemon();
  import("phone", daemon_key());
  import("pad", daemon_key());  // imported second: the next port
  auto& first = sandbox.spawn({testing::program_path("tarn"), "connect", "phone"});
  ASSERT_EQ(wait_for_output(first, R"(http://127\.0\.0\.1:(\d+)/)"), "4918") << first.stderr_text();
  auto& second = sandbox.spawn({testing::program_path("tarn"), "connect", "pad"});
  ASSERT_EQ(wait_for_output(second, R"(http://127\.0\.0\.1:(\d+)/)"), "4919")
      << second.stderr_text();
  EXPECT_EQ(request(4918, "GET", "/x").status, 404);

  // ::1 serves the same folder.
  int fd = sandbox.socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC);
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_port = htons(4919);
  addr.sin6_addr = in6addr_loopback;
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0)
      << std::strerror(errno);
  std::string req = "GET /x HTTP/1.1\r\nHost: [::1]:4919\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(::write(fd, req.data(), req.size()), ssize_t(req.size()));
  char buf[512];
  ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  ASSERT_GT(n, 12);
  EXPECT_EQ(std::string(buf, 12), "HTTP/1.1 404");

  // A second gateway of the same device is refused; so is a port another
  // program holds: no random port instead.
  auto twice = tarn({"connect", "phone"});
  EXPECT_EQ(twice.status, 1);
  EXPECT_NE(twice.err.find("'tarn connect phone' is running already"), std::string::npos)
      << twice.err;
  first.kill(SIGINT);
  EXPECT_EQ(first.wait(10s), 130);
  int holder = sandbox.socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC);
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  v4.sin_port = htons(4918);
  v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int on = 1;
  ::setsockopt(holder, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);  // past the requests' TIME_WAIT
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&v4), sizeof v4), 0) << std::strerror(errno);
  ASSERT_EQ(::listen(holder, 1), 0);
  auto busy = tarn({"connect", "phone"});
  ::close(holder);
  EXPECT_EQ(busy.status, 1);
  EXPECT_NE(busy.err.find("failed to listen on 127.0.0.1:4918"), std::string::npos) << busy.err;
  EXPECT_NE(busy.err.find("Another program uses the port of phone"), std::string::npos) << busy.err;
}

TEST_F(ClientE2e, AListenNameIsServedOnEachOfItsAddresses) {
  // The first status line of a GET through the gateway at `port` of the
  // family's loopback address.
  auto status_line = [&](int family, std::uint16_t port) -> std::string {
    int fd = sandbox.socket(family, SOCK_STREAM | SOCK_CLOEXEC);
    sockaddr_storage ss{};
    socklen_t len = 0;
    std::string host;
    if (family == AF_INET6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_port = htons(port);
      a->sin6_addr = in6addr_loopback;
      len = sizeof *a;
      host = "[::1]";
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      a->sin_port = htons(port);
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof *a;
      host = "127.0.0.1";
    }
    if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
      std::string why = std::strerror(errno);
      ::close(fd);
      return "refused: " + why;
    }
    std::string req = "GET /x HTTP/1.1\r\nHost: " + host + ":" + std::to_string(port) +
                      "\r\nConnection: close\r\n\r\n";
    EXPECT_EQ(::write(fd, req.data(), req.size()), ssize_t(req.size()));
    char buf[512];
    ssize_t n = ::read(fd, buf, sizeof buf);
    ::close(fd);
    return n >= 12 ? std::string(buf, 12) : "no answer";
  };
  {
    int probe = sandbox.socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    bool v6 = probe >= 0 && ::bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (probe >= 0) ::close(probe);
    if (!v6) GTEST_SKIP() << "the sandbox has no IPv6 loopback";
  }
  start_daemon();
  import("phone", daemon_key());
  import("pad", daemon_key());
  sandbox.set_hosts("127.0.0.1 both.test\n::1 both.test\n");
  std::uint16_t ports[2] = {0, 0};
  const char* names[2] = {"localhost", "both.test"};
  const char* devices[2] = {"phone", "pad"};
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(names[i]);
    auto& gateway = sandbox.spawn({testing::program_path("tarn"), "connect", devices[i], "--listen",
                                   std::string(names[i]) + ":0"});
    auto port = wait_for_output(gateway, R"(http://127\.0\.0\.1:(\d+)/)");
    ASSERT_FALSE(port.empty()) << gateway.stderr_text();
    ports[i] = std::uint16_t(std::stoi(port));
    EXPECT_EQ(status_line(AF_INET, ports[i]), "HTTP/1.1 404");
    EXPECT_EQ(status_line(AF_INET6, ports[i]), "HTTP/1.1 404");
  }
  // A port another program holds on one of the addresses is an error, as
  // for one address; so is a name that has none.
  int holder = sandbox.socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC);
  sockaddr_in6 held{};
  held.sin6_family = AF_INET6;
  held.sin6_addr = in6addr_loopback;
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&held), sizeof held), 0)
      << std::strerror(errno);
  ASSERT_EQ(::listen(holder, 1), 0);
  socklen_t len = sizeof held;
  ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&held), &len), 0);
  std::uint16_t taken = ntohs(held.sin6_port);
  import("tablet", daemon_key());
  auto busy = tarn({"connect", "tablet", "--listen", "localhost:" + std::to_string(taken)});
  ::close(holder);
  EXPECT_EQ(busy.status, 1);
  EXPECT_NE(busy.err.find("failed to listen on [::1]:" + std::to_string(taken)), std::string::npos)
      << busy.err;
  auto nowhere = tarn({"connect", "tablet", "--listen", "nowhere.test:0"});
  EXPECT_EQ(nowhere.status, 1);
  EXPECT_NE(nowhere.err.find("failed to resolve nowhere.test"), std::string::npos) << nowhere.err;
}

TEST_F(ClientE2e, UsbReachesTheDaemonThroughTheMultiplexer) {
  start_daemon();
  import("phone", daemon_key(), 28988, "192.0.2.77");
  const std::string udid = "00008030-001A2C3E0A12802E";
  auto& mux = sandbox.spawn({testing::program_path("usbmux_standin"), "/tmp/usbmuxd", udid});
  ASSERT_FALSE(wait_for_output(mux, "(listening)").empty()) << mux.stderr_text();
  ::setenv("USBMUXD_SOCKET_ADDRESS", "UNIX:/tmp/usbmuxd", 1);
  std::uint16_t port = 0;
  auto& gateway = connect("phone", port, {"--usb"});
  ASSERT_NE(port, 0) << gateway.stderr_text();
  EXPECT_EQ(request(port, "GET", "/x").status, 404);
  EXPECT_NE(mux.stdout_text().find("connect 28988"), std::string::npos) << mux.stdout_text();
  EXPECT_NE(gateway.stderr_text().find("Connected to phone (USB)"), std::string::npos)
      << gateway.stderr_text();
  gateway.kill(SIGINT);
  EXPECT_EQ(gateway.wait(10s), 130);

  auto& named = connect("phone", port, {"--usb", udid});
  ASSERT_NE(port, 0) << named.stderr_text();
  EXPECT_EQ(request(port, "GET", "/x").status, 404);
  named.kill(SIGINT);
  EXPECT_EQ(named.wait(10s), 130) << named.stderr_text();
  auto other = tarn({"connect", "phone", "--usb", "00008030-FFFFFFFFFFFFFFFF", "--no-wait"});
  EXPECT_EQ(other.status, 1) << other.err;
  EXPECT_NE(other.err.find("tarn: cannot reach phone over USB"), std::string::npos) << other.err;
  EXPECT_NE(other.err.find("no device with UDID 00008030-FFFFFFFFFFFFFFFF is attached over USB"),
            std::string::npos)
      << other.err;
  ::unsetenv("USBMUXD_SOCKET_ADDRESS");
}

TEST_F(ClientE2e, TheGatewayReconnectsWhenTheDaemonComesBack) {
  start_daemon();
  import("phone", daemon_key());
  std::uint16_t port = 0;
  auto& gateway = connect("phone", port);
  ASSERT_NE(port, 0);
  EXPECT_EQ(request(port, "GET", "/x").status, 404);

  daemon->kill(SIGKILL);
  ASSERT_TRUE(daemon->wait(10s));
  ASSERT_TRUE(wait_for_error_text(gateway, "Lost the connection to phone"))
      << gateway.stderr_text();
  auto down = request(port, "GET", "/x");
  EXPECT_EQ(down.status, 502);
  EXPECT_NE(down.body.find("the device did not answer"), std::string::npos) << down.body;

  std::filesystem::remove(sandbox.host(kLog));
  start_daemon();
  auto back = request(port, "GET", "/x");
  EXPECT_EQ(back.status, 404) << back.head << back.body;
  EXPECT_EQ(back.body, "not found");
  EXPECT_TRUE(wait_for_error_text(gateway, "Reconnected to phone")) << gateway.stderr_text();
  EXPECT_TRUE(gateway.running());
}

// A terminal of a given size inside the sandbox: tmux runs the program in
// a detached session, and the test reads the screen as a person sees it.
struct Terminal {
  // Must outlive this object, whose destructor still runs a command in it. Declaring the Terminal
  // after the sandbox ensures that.
  Sandbox& sandbox;
  // A socket of its own keeps these sessions apart from any other tmux server.
  std::string socket = "/tmp/tmux.sock";

  Sandbox::Output tmux(std::vector<std::string> args) {
    args.insert(args.begin(), {"tmux", "-S", socket});
    return sandbox.run(args, 20s);
  }
  void start(const std::string& command, int columns = 80, int lines = 24) {
    auto out = tmux({"new-session", "-d", "-s", "t", "-x", std::to_string(columns), "-y",
                     std::to_string(lines), command});
    ASSERT_EQ(out.status, 0) << out.err;
  }
  std::vector<std::string> screen() {
    auto out = tmux({"capture-pane", "-p", "-t", "t"});
    std::vector<std::string> lines;
    std::size_t pos = 0;
    while (pos < out.out.size()) {
      auto end = out.out.find('\n', pos);
      if (end == std::string::npos) end = out.out.size();
      lines.push_back(out.out.substr(pos, end - pos));
      pos = end + 1;
    }
    return lines;
  }
  // The screen once a line contains `text`; empty when it does not come.
  std::vector<std::string> wait_for(const std::string& text, std::chrono::seconds limit = 20s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      auto lines = screen();
      for (const auto& l : lines) {
        if (l.find(text) != std::string::npos) return lines;
      }
      std::this_thread::sleep_for(100ms);
    }
    return {};
  }
  ~Terminal() { (void)tmux({"kill-server"}); }
};

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// What a phone camera makes of the half-block lines on the screen: the
// modules scaled to pixels, with a light border, decoded by zbar.
std::string decode_qr(const std::vector<std::string>& lines) {
  std::vector<std::vector<bool>> rows;
  std::size_t width = 0;
  for (std::string_view line : lines) {
    std::vector<bool> top, bottom;
    while (!line.empty()) {
      bool t = false, b = false;
      if (line.starts_with("\u2588")) {
        t = b = true, line.remove_prefix(3);
      } else if (line.starts_with("\u2580")) {
        t = true, line.remove_prefix(3);
      } else if (line.starts_with("\u2584")) {
        b = true, line.remove_prefix(3);
      } else {
        line.remove_prefix(1);
      }
      top.push_back(t), bottom.push_back(b);
    }
    width = std::max(width, top.size());
    rows.push_back(std::move(top));
    rows.push_back(std::move(bottom));
  }
  constexpr std::size_t kScale = 4, kBorder = 16;
  std::size_t w = width * kScale + 2 * kBorder, h = rows.size() * kScale + 2 * kBorder;
  std::vector<std::uint8_t> pixels(w * h, 255);
  for (std::size_t y = 0; y < rows.size(); ++y) {
    for (std::size_t x = 0; x < rows[y].size(); ++x) {
      if (!rows[y][x]) continue;
      for (std::size_t dy = 0; dy < kScale; ++dy) {
        for (std::size_t dx = 0; dx < kScale; ++dx)
          pixels[(kBorder + y * kScale + dy) * w + kBorder + x * kScale + dx] = 0;
      }
    }
  }
  zbar::ImageScanner scanner;
  scanner.set_config(zbar::ZBAR_NONE, zbar::ZBAR_CFG_ENABLE, 0);
  scanner.set_config(zbar::ZBAR_QRCODE, zbar::ZBAR_CFG_ENABLE, 1);
  zbar::Image image(unsigned(w), unsigned(h), "Y800", pixels.data(), pixels.size());
  if (scanner.scan(image) != 1) return {};
  return image.symbol_begin()->get_data();
}

TEST_F(ClientE2e, ThePairingScreenFitsAStandardTerminal) {
  start_daemon();
  Terminal term{sandbox};
  term.start(testing::program_path("tarn") + " pair --address 127.0.0.1 --timeout 2m --name phone");
  auto screen = term.wait_for("Waiting for the device");
  ASSERT_FALSE(screen.empty()) << joined(term.screen());
  ASSERT_LE(screen.size(), 24u);
  // Everything is on the visible screen: the heading, the whole code, its
  // text and the countdown on the last line.
  EXPECT_NE(screen.front().find("Scan this code"), std::string::npos) << joined(screen);
  std::size_t code_line = 0;
  for (std::size_t i = 0; i < screen.size(); ++i) {
    if (screen[i].starts_with("  TA42~")) code_line = i;
  }
  ASSERT_GT(code_line, 1u) << joined(screen);
  std::string code = screen[code_line].substr(2);
  auto drawing = std::vector<std::string>(screen.begin() + 1,
                                          screen.begin() + std::ptrdiff_t(code_line));
  EXPECT_EQ(decode_qr(drawing), code) << joined(screen);
  ASSERT_LT(code_line + 1, screen.size()) << "the status line follows the code:\n"
                                          << joined(screen);
  EXPECT_NE(screen[code_line + 1].find("left (Ctrl-C to cancel)"), std::string::npos)
      << joined(screen);

  // The countdown moves in place: a few seconds on, the code is where it was.
  auto first_count = screen[code_line + 1];
  std::this_thread::sleep_for(2500ms);
  auto later = term.screen();
  ASSERT_GT(later.size(), code_line + 1);
  EXPECT_EQ(later.front(), screen.front());
  EXPECT_EQ(later[code_line], screen[code_line]);
  EXPECT_NE(later[code_line + 1], first_count);
  EXPECT_NE(later[code_line + 1].find("left (Ctrl-C to cancel)"), std::string::npos)
      << joined(later);

  auto handed = sandbox.run({testing::program_path("tarnctl"), "pair", code});
  ASSERT_EQ(handed.status, 0) << handed.err;
  EXPECT_TRUE(sandbox.wait_for_text(kProfiles + "/phone.toml", "pubkey", 20s));
}

// Follows one download from its start to its end on the gateway's console: one line that is
// redrawn while data flows, then one summary in its place.
TEST_F(ClientE2e, TransfersShowOnOneLiveLine) {
  files_mount({{"small.txt", "hi\n"}});
  sandbox.write_file("/var/mobile/Media/dav/big.bin", "");
  // 48 * 1024 * 1024 bytes, which tarn shows as 48.0 MB. truncate extends the empty file without
  // writing the data.
  constexpr off_t kSize = 48 << 20;
  ASSERT_EQ(::truncate(sandbox.host("/var/mobile/Media/dav/big.bin").c_str(), kSize), 0);
  start_daemon();
  import("phone", daemon_key());
  ::setenv("XDG_RUNTIME_DIR", "/tmp/run", 1);
  // Created after the environment is set, as the tmux server and the gateway in it inherit what is
  // there when they start.
  Terminal term{sandbox};
  term.start(testing::program_path("tarn") + " connect phone");
  ASSERT_FALSE(term.wait_for("Press Ctrl-C to stop.").empty()) << joined(term.screen());
  // The first device's own port, on both loopback addresses.
  auto status = tarn({"status"});
  EXPECT_EQ(status.status, 0) << status.err;
  EXPECT_NE(status.out.find("http://127.0.0.1:4918/"), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("connected"), std::string::npos) << status.out;

  // A download read slowly, as a slow disk or a slow client would.
  int fd = sandbox.connect_tcp(4918, 5s);
  ASSERT_GE(fd, 0);
  std::string req = "GET /Files/big.bin HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
  timeval tv{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ASSERT_EQ(::write(fd, req.data(), req.size()), ssize_t(req.size()));
  std::vector<char> buf(1 << 20);
  std::uint64_t got = 0;
  std::vector<std::string> live;
  // Half the file, read in steps of at most 1 MB with pauses, keeps the transfer going long enough
  // for the screen to be captured meanwhile.
  while (got < std::uint64_t(kSize) / 2) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    ASSERT_GT(n, 0);
    got += std::uint64_t(n);
    std::this_thread::sleep_for(50ms);
    // The first screen that shows the transfer is kept with all its matching lines, so the size of
    // 1 checked below also rules out a second live line.
    if (live.empty()) {
      for (const auto& l : term.screen()) {
        if (l.find("↓ big.bin") != std::string::npos) live.push_back(l);
      }
    }
  }
  ASSERT_EQ(live.size(), 1u) << joined(term.screen());
  EXPECT_NE(live[0].find("/48.0 MB"), std::string::npos) << live[0];
  EXPECT_NE(live[0].find("/s"), std::string::npos) << live[0];
  // The size counts bytes: 80 columns of characters of up to three bytes each. A longer line would
  // have wrapped.
  EXPECT_LE(live[0].size(), 80u * 3);
  ssize_t n;
  while ((n = ::read(fd, buf.data(), buf.size())) > 0) got += std::uint64_t(n);
  ::close(fd);
  // The header is counted as well, so a complete download comes to more than the file alone.
  EXPECT_GT(got, std::uint64_t(kSize));
  // Done: the live line goes, one summary line stays.
  auto after = term.wait_for("↓ big.bin 48.0 MB in");
  ASSERT_FALSE(after.empty()) << joined(term.screen());
  // Time for another redraw, in case the live line were to come back below the summary.
  std::this_thread::sleep_for(600ms);
  after = term.screen();
  int summaries = 0, lives = 0;
  for (const auto& l : after) {
    if (l.find("↓ big.bin 48.0 MB in") != std::string::npos) ++summaries;
    // The summary also holds the name; the " in " before its duration sets it apart from a live
    // line.
    if (l.find("↓ big.bin") != std::string::npos && l.find(" in ") == std::string::npos) ++lives;
  }
  EXPECT_EQ(summaries, 1) << joined(after);
  EXPECT_EQ(lives, 0) << joined(after);
  EXPECT_EQ(request(4918, "GET", "/Files/small.txt").body, "hi\n");
  ::unsetenv("XDG_RUNTIME_DIR");
}

// The device in a network namespace of its own, joined to the gateway's by
// a veth pair that the tests take down: the device goes silent, with no
// reset, as a phone does when it leaves the Wi-Fi.
struct DeviceLinkE2e : ClientE2e {
  // The most a request may wait to learn that the device stopped answering.
  static constexpr auto kNoticeLimit = 20s;

  DeviceLinkE2e() : ClientE2e(Sandbox::Options{.private_network = true, .device_network = true}) {}

  std::uint16_t port = 0;
  Sandbox::Process* gateway = nullptr;

  void SetUp() override {
    ClientE2e::SetUp();
    // Sparse: a large file that costs the sandbox's tmpfs nothing.
    files_mount({{"small.txt", "hello\n"}});
    sandbox.write_file("/var/mobile/Media/dav/big.bin", "");
    ASSERT_EQ(::truncate(sandbox.host("/var/mobile/Media/dav/big.bin").c_str(), kBig), 0);
    start_daemon(/*on_device=*/true);
    import("phone", daemon_key(), 28988, Sandbox::kDeviceAddress);
    gateway = &connect("phone", port);
    ASSERT_NE(port, 0);
    auto r = request(port, "GET", "/Files/small.txt");
    ASSERT_EQ(r.status, 200) << r.head << r.body;
    EXPECT_EQ(r.body, "hello\n");
  }
  void device(const std::vector<std::string>& argv) {
    auto out = sandbox.run_on_device(argv, 20s);
    ASSERT_EQ(out.status, 0) << argv.front() << ": " << out.err;
  }
  // While the device is away: a new request gets the gateway's 504 within
  // the limit, and the console has said that the device stopped answering.
  void expect_silence_noticed() {
    auto start = std::chrono::steady_clock::now();
    auto r = request(port, "GET", "/Files/small.txt", {}, 40s);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.status, 504) << r.head << r.body;
    EXPECT_NE(r.body.find("the device stopped answering"), std::string::npos) << r.body;
    EXPECT_LT(took, kNoticeLimit);
    EXPECT_TRUE(wait_for_error_text(*gateway, "phone stopped answering", 1s))
        << gateway->stderr_text();
  }
  // After the device is back, requests succeed again without a restart.
  void expect_back() {
    auto end = std::chrono::steady_clock::now() + 60s;
    Reply r;
    while (std::chrono::steady_clock::now() < end) {
      r = request(port, "GET", "/Files/small.txt", {}, 30s);
      if (r.status == 200) break;
      std::this_thread::sleep_for(500ms);
    }
    EXPECT_EQ(r.status, 200) << r.head << r.body << gateway->stderr_text();
    EXPECT_EQ(r.body, "hello\n");
    EXPECT_TRUE(gateway->running());
  }
  static constexpr off_t kBig = off_t(1) << 30;
};

TEST_F(DeviceLinkE2e, ALinkThatGoesDownDuringADownloadIsNoticed) {
  int fd = sandbox.connect_tcp(port, 5s);
  ASSERT_GE(fd, 0);
  timeval tv{40, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string req = "GET /Files/big.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ASSERT_EQ(::write(fd, req.data(), req.size()), ssize_t(req.size()));
  std::vector<char> buf(1 << 16);
  std::uint64_t got = 0;
  while (got < (4u << 20)) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    ASSERT_GT(n, 0) << "the download ended before the link went down";
    got += std::uint64_t(n);
  }
  device({"ip", "link", "set", Sandbox::kDeviceLinkName, "down"});
  auto down = std::chrono::steady_clock::now();
  // The download stops: the gateway ends the connection short of the body.
  ssize_t n;
  while ((n = ::read(fd, buf.data(), buf.size())) > 0) got += std::uint64_t(n);
  auto took = std::chrono::steady_clock::now() - down;
  ::close(fd);
  EXPECT_EQ(n, 0) << "no end within 40 s: " << std::strerror(errno);
  EXPECT_LT(got, std::uint64_t(kBig));
  EXPECT_LT(took, kNoticeLimit);
  EXPECT_TRUE(wait_for_error_text(*gateway, "phone stopped answering", 1s))
      << gateway->stderr_text();

  expect_silence_noticed();
  device({"ip", "link", "set", Sandbox::kDeviceLinkName, "up"});
  expect_back();
}

TEST_F(DeviceLinkE2e, ADeviceThatGoesSilentWhileIdleIsNoticedAtTheNextRequest) {
  // Everything the device's network receives is dropped; nothing is
  // refused or reset.
  device({"nft",
          "add table inet cut; add chain inet cut in { type filter hook input priority 0; policy "
          "drop; }"});
  expect_silence_noticed();
  // The next request is answered the same way.
  auto start = std::chrono::steady_clock::now();
  auto again = request(port, "GET", "/Files/small.txt", {}, 40s);
  EXPECT_EQ(again.status, 504) << again.head << again.body;
  EXPECT_LT(std::chrono::steady_clock::now() - start, kNoticeLimit);
  device({"nft", "delete table inet cut"});
  expect_back();
}

}  // namespace
}  // namespace tarn
