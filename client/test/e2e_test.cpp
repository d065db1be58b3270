// tarn against the real daemon in a namespace sandbox: pairing, connecting,
// the errors a person sees, and a daemon that goes away and comes back.
#include "tarn/config/base64.hpp"
#include "tarn/config/pairing.hpp"
#include "tarn/testing/sandbox.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <regex>
#include <thread>

namespace tarn {
namespace {

using namespace std::chrono_literals;
using testing::Sandbox;

const std::string kStorage = "/var/mobile/Library/local.tarn.daemon";
const std::string kLog = kStorage + "/daemon.log";
const std::string kConfigHome = "/tmp/config";
const std::string kProfiles = kConfigHome + "/tarn";

struct Reply {
  int status = 0;
  std::string head, body;
};

struct ClientE2e : ::testing::Test {
  Sandbox sandbox;
  Sandbox::Process* daemon = nullptr;

  void SetUp() override {
    // Inherited by the programs the sandbox starts; /tmp is the sandbox's.
    ::setenv("XDG_CONFIG_HOME", kConfigHome.c_str(), 1);
    ::unsetenv("CLICOLOR_FORCE");
  }

  void start_daemon() {
    daemon = &sandbox.spawn({testing::program_path("tarn_server")});
    ASSERT_TRUE(sandbox.wait_for_text(kLog, "listening on port 28988", 20s));
  }
  std::string daemon_key() {
    auto out = sandbox.run({testing::program_path("tarnctl"), "pubkey"});
    EXPECT_EQ(out.status, 0) << out.err;
    return out.out.substr(0, out.out.find_first_of("\r\n"));
  }
  Sandbox::Output tarn(std::vector<std::string> args, std::string input = {}) {
    args.insert(args.begin(), testing::program_path("tarn"));
    return sandbox.run(args, 60s, std::move(input));
  }
  void import(const std::string& name, const std::string& key, std::uint16_t port = 28988) {
    auto out = tarn({"import", "-", "--name", name},
                    "ip = '127.0.0.1'\nport = " + std::to_string(port) + "\nhostname = 'sandbox'\npubkey = '" + key + "'\n");
    ASSERT_EQ(out.status, 0) << out.err;
  }
  // Waits until the process's standard output matches; the first group.
  static std::string wait_for_output(Sandbox::Process& p, const std::string& pattern,
                                     std::chrono::milliseconds limit = 20s) {
    std::regex re(pattern);
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      std::smatch m;
      auto text = p.stdout_text();
      if (std::regex_search(text, m, re)) return m.size() > 1 ? m[1].str() : m[0].str();
      if (std::chrono::steady_clock::now() > end || !p.running()) return {};
      std::this_thread::sleep_for(20ms);
    }
  }
  static bool wait_for_error_text(Sandbox::Process& p, const std::string& text,
                                  std::chrono::milliseconds limit = 20s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (p.stderr_text().find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }
  // One request through the gateway, on a connection of its own.
  Reply request(std::uint16_t port, const std::string& method, const std::string& target,
                const std::string& extra = {}) {
    Reply r;
    int fd = sandbox.connect_tcp(port, 5s);
    EXPECT_GE(fd, 0);
    if (fd < 0) return r;
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                      "\r\nConnection: close\r\n" + extra + "\r\n";
    EXPECT_EQ(::write(fd, req.data(), req.size()), ssize_t(req.size()));
    std::string all;
    char buf[16384];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) all.append(buf, std::size_t(n));
    ::close(fd);
    auto split = all.find("\r\n\r\n");
    if (split == std::string::npos || all.size() < 12) return r;
    r.status = std::atoi(all.c_str() + 9);
    r.head = all.substr(0, split);
    r.body = all.substr(split + 4);
    return r;
  }
  Sandbox::Process& connect(const std::string& name, std::uint16_t& port) {
    auto& p = sandbox.spawn({testing::program_path("tarn"), "connect", name, "--listen", "127.0.0.1:0"});
    auto text = wait_for_output(p, R"(http://127\.0\.0\.1:(\d+)/)");
    EXPECT_FALSE(text.empty()) << p.stderr_text();
    port = text.empty() ? 0 : std::uint16_t(std::stoi(text));
    return p;
  }
};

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
  EXPECT_NE(pair.stdout_text().find("Paired with " + host + " at 127.0.0.1:28988."), std::string::npos)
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
  struct stat st{};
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
  EXPECT_EQ(gateway.wait(10s), 0) << gateway.stderr_text();
}

TEST_F(ClientE2e, AWrongKeyIsRefusedWithAdviceToPairAgain) {
  start_daemon();
  auto key = *config::Base64::decode(daemon_key());
  key[0] ^= 1;
  import("phone", config::Base64::encode(key));
  auto out = tarn({"connect", "phone"});
  EXPECT_EQ(out.status, 1);
  EXPECT_NE(out.err.find("tarn: phone at 127.0.0.1:28988 refused the tunnel"), std::string::npos) << out.err;
  EXPECT_NE(out.err.find("key may have changed"), std::string::npos) << out.err;
  EXPECT_NE(out.err.find("tarn pair --name phone"), std::string::npos) << out.err;
  EXPECT_TRUE(sandbox.wait_for_text(kLog, "failed to parse handshake message 0,2"));
}

TEST_F(ClientE2e, AnUnreachableDeviceSaysSo) {
  import("phone", config::Base64::encode(std::vector<std::uint8_t>(32, 1)), 9);
  auto out = tarn({"connect", "phone"});
  EXPECT_EQ(out.status, 1);
  EXPECT_NE(out.err.find("tarn: cannot reach phone at 127.0.0.1:9"), std::string::npos) << out.err;
  EXPECT_NE(out.err.find("Connection refused"), std::string::npos) << out.err;
  EXPECT_NE(out.err.find("same network"), std::string::npos) << out.err;

  auto none = tarn({"connect", "ghost"});
  EXPECT_EQ(none.status, 1);
  EXPECT_NE(none.err.find("no device named 'ghost'"), std::string::npos) << none.err;
  EXPECT_NE(none.err.find("Paired devices: phone"), std::string::npos) << none.err;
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
  ASSERT_TRUE(wait_for_error_text(gateway, "Lost the connection to phone")) << gateway.stderr_text();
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

}  // namespace
}  // namespace tarn
