// The real tarn_server against peers that hold what they can without a
// key: idle and half-finished connections at a descriptor limit, a silent
// control client, and accepts that fail for want of descriptors.
#include "tarn/config/base64.hpp"
#include "tarn/testing/sandbox.hpp"
#include "tarn/testing/tunnel_client.hpp"
#include "tarn/tunnel/net.hpp"
#include "tarn/tunnel/opening.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

namespace tarn {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::Sandbox;
namespace fs = std::filesystem;

const std::string kStorage = "/var/mobile/Library/local.tarn.daemon";
const std::string kLog = kStorage + "/daemon.log";
const std::string kKey = kStorage + "/tarn.key";
const std::string kSocket = "/tmp/local.tarn.daemon.sock";

// User and system CPU time of a process, in seconds.
double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string f;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> f; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(f);
  }
  return ticks / double(::sysconf(_SC_CLK_TCK));
}

std::set<int> open_descriptors(pid_t pid) {
  std::set<int> out;
  for (auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    out.insert(std::stoi(e.path().filename().string()));
  }
  return out;
}

// The lowest descriptor number the process does not use: a limit of that
// many leaves it none to open (the limit is on numbers, not on a count).
int lowest_free_descriptor(pid_t pid) {
  auto used = open_descriptors(pid);
  int n = 0;
  while (used.count(n)) ++n;
  return n;
}

// Whether the peer closed `fd` within `timeout`.
bool closed_within(int fd, std::chrono::milliseconds timeout) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
  char c;
  return ::recv(fd, &c, 1, MSG_DONTWAIT) <= 0;
}

struct LimitsTest : ::testing::Test {
  Sandbox sandbox;
  Sandbox::Process* daemon = nullptr;

  void start(std::vector<std::string> argv) {
    argv.push_back(testing::program_path("tarn_server"));
    daemon = &sandbox.spawn(argv);
    ASSERT_TRUE(sandbox.wait_for_text(kLog, "listening on port 28988", 20s));
  }
  std::vector<std::uint8_t> server_key() {
    auto p = nlohmann::json::parse(*sandbox.read_file(kKey))["p"].get<std::string>();
    return *config::Base64::decode(p);
  }
  // A tunnel client's request, answered.
  void expect_served() {
    int fd = sandbox.connect_tcp(28988);
    ASSERT_GE(fd, 0);
    auto client = testing::TunnelClient::open(fd, server_key());
    ASSERT_TRUE(client) << client.error().report();
    auto reply = (*client)->request("GET", "/x");
    ASSERT_TRUE(reply) << reply.error().report();
    EXPECT_EQ(reply->status, 404);
  }
  // A connection to the control socket, made from the host through the
  // sandbox's root.
  int control() {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string path = sandbox.host(kSocket).string();
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path;
    return fd;
  }
  // The reply to "pubkey" on a control connection, read to its end.
  static std::string pubkey(int fd) {
    EXPECT_EQ(::write(fd, "pubkey", 7), 7);
    std::string reply;
    char buf[256];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) reply.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return reply;
  }
  std::string key_text() {
    return nlohmann::json::parse(*sandbox.read_file(kKey))["p"].get<std::string>();
  }
  std::size_t log_count(std::string_view text) {
    std::string log = sandbox.read_file(kLog).value_or("");
    std::size_t n = 0;
    for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }
};

TEST_F(LimitsTest, IdleConnectionsAtADescriptorLimitOf256) {
  start({"/usr/bin/prlimit", "--nofile=256"});
  pid_t pid = daemon->pid();
  // More idle connections than the daemon has descriptors.
  std::vector<int> idle;
  for (int i = 0; i < 300; ++i) {
    int fd = sandbox.connect_tcp(28988, 5s);
    ASSERT_GE(fd, 0) << i;
    idle.push_back(fd);
  }
  // Then three that stop half-way, the newest of all: they are still there
  // when the deadline comes.
  auto opening = tunnel::make_opening(tunnel::system_clock_now).value();
  std::array<std::uint8_t, tunnel::MAX_PREFIX_BYTES> prefix;
  std::size_t n = *tunnel::encode_size_prefix(48, prefix);
  std::vector<std::uint8_t> announced(opening.begin(), opening.end());
  announced.insert(announced.end(), prefix.begin(), prefix.begin() + n);
  std::vector<std::vector<std::uint8_t>> stalls = {
      {}, {opening.begin(), opening.begin() + 100}, announced};
  std::vector<int> stalled;
  auto stalled_at = Clock::now();
  for (auto& bytes : stalls) {
    int fd = sandbox.connect_tcp(28988, 5s);
    ASSERT_GE(fd, 0);
    if (!bytes.empty()) {
      ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), 0), ssize_t(bytes.size()));
    }
    stalled.push_back(fd);
  }

  // A real client is served at once, and the control socket answers.
  auto begun = Clock::now();
  expect_served();
  EXPECT_LT(Clock::now() - begun, 5s);
  EXPECT_EQ(pubkey(control()), key_text());

  // No busy loop while they are held.
  double before = cpu_seconds(pid);
  std::this_thread::sleep_for(2s);
  EXPECT_LT(cpu_seconds(pid) - before, 0.3);

  // Every one is closed by the deadline at the latest; the stalled ones
  // not before it.
  for (std::size_t i = 0; i < stalled.size(); ++i) {
    EXPECT_TRUE(closed_within(stalled[i], 30s)) << "stalled " << i;
    EXPECT_GE(Clock::now() - stalled_at, 9s) << "stalled " << i;
  }
  for (std::size_t i = 0; i < idle.size(); ++i) {
    EXPECT_TRUE(closed_within(idle[i], 5s)) << "idle " << i;
  }
  for (int fd : idle) ::close(fd);
  for (int fd : stalled) ::close(fd);
  EXPECT_LT(open_descriptors(pid).size(), 64u);
  // Without a single error line for them.
  EXPECT_EQ(log_count("encrypted tunnel errored"), 0u);
  expect_served();
}

TEST_F(LimitsTest, ASilentControlClientIsClosedAfterFiveSeconds) {
  start({});
  int silent = control();
  auto begun = Clock::now();
  int next = control();
  // Served once the silent one is let go.
  EXPECT_EQ(pubkey(next), key_text());
  EXPECT_GE(Clock::now() - begun, 4500ms);
  EXPECT_TRUE(closed_within(silent, 1s));
  ::close(silent);
  EXPECT_TRUE(
      sandbox.wait_for_text(kLog, "[ERROR] processing IPC reply errored: request timed out"));
}

TEST_F(LimitsTest, AcceptsThatFailForWantOfDescriptorsAreTriedAgain) {
#if defined(TARN_SANITIZED_DAEMON)
  // UBSan's first check of a virtual call on a type needs a descriptor of
  // its own and, without one, reports the call as invalid and ends the
  // daemon. The server's own tests cover these paths in the sanitizer
  // build.
  GTEST_SKIP() << "the sanitizer runtime needs free descriptors";
#endif
  start({});
  pid_t pid = daemon->pid();
  // Lower the daemon's limit so that every accept fails.
  int lowest = lowest_free_descriptor(pid);
  auto limit = [&](std::string soft) {
    auto out = sandbox.run(
        {"/usr/bin/prlimit", "--pid", std::to_string(pid), "--nofile=" + soft + ":"});
    ASSERT_EQ(out.status, 0) << out.err;
  };
  limit(std::to_string(lowest));
  int waiting_control = control();
  ASSERT_EQ(::write(waiting_control, "pubkey", 7), 7);
  int waiting_tunnel = sandbox.connect_tcp(28988);
  ASSERT_GE(waiting_tunnel, 0);
  ASSERT_TRUE(
      sandbox.wait_for_text(kLog, "[ERROR] failed to accept a connection: Too many open files"))
      << *sandbox.read_file(kLog);
  ASSERT_TRUE(
      sandbox.wait_for_text(kLog, "[WARN] failed to accept a connection: Too many open files"))
      << *sandbox.read_file(kLog);
  double before = cpu_seconds(pid);
  std::this_thread::sleep_for(2s);
  EXPECT_LT(cpu_seconds(pid) - before, 0.3);

  limit("1024");
  // The control client that waited gets its answer, new ones too, and the
  // tunnel side serves again.
  std::string reply;
  char buf[256];
  ssize_t n;
  while ((n = ::read(waiting_control, buf, sizeof buf)) > 0) reply.append(buf, std::size_t(n));
  ::close(waiting_control);
  EXPECT_EQ(reply, key_text());
  EXPECT_EQ(pubkey(control()), key_text());
  ::close(waiting_tunnel);
  expect_served();
  // One line for each run of failures, and one when it ended.
  EXPECT_EQ(log_count("failed to accept a connection"), 2u);
  EXPECT_TRUE(sandbox.wait_for_text(kLog, "[INFO] accepting connections again after"));
}

}  // namespace
}  // namespace tarn
