// The control socket of the real tarn_server, driven through tarnctl.
#include "tarn/testing/device_data.hpp"
#include "tarn/testing/sandbox.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tarn/config/pairing.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <set>

namespace tarn {
namespace {

using namespace std::chrono_literals;
using testing::Identifier;
using testing::PlistEncoding;
using testing::Sandbox;

// These are paths as programs inside the sandbox see them; sandbox.host() turns one into the path
// the test process must use for its own system calls.
const std::string kStorage = "/var/mobile/Library/local.tarn.daemon";
const std::string kLog = kStorage + "/daemon.log";
const std::string kKey = kStorage + "/tarn.key";
const std::string kSocket = "/tmp/local.tarn.daemon.sock";

// A test first lays out files in its own sandbox, then calls start(), then talks to the daemon
// through tarnctl or a raw socket. Tests about an absent or silent daemon leave start() out.
struct IpcTest : ::testing::Test {
  Sandbox sandbox;

  void start() {
    sandbox.spawn({testing::program_path("tarn_server")});
    // Gives the daemon up to 20 s to report its port, so that tests do not race its startup. A
    // failed ASSERT here leaves only start(), but the test is still marked as failed.
    ASSERT_TRUE(sandbox.wait_for_text(kLog, "listening on port 28988", 20s));
  }
  // Returns the exit status and both output streams unjudged, for tests that expect tarnctl to
  // fail.
  Sandbox::Output ctl(std::vector<std::string> args) {
    args.insert(args.begin(), testing::program_path("tarnctl"));
    return sandbox.run(args);
  }
  // For commands that must succeed. Strips a single trailing line feed, the one tarnctl adds to a
  // reply; a reply that ends in its own line feed has to be read through ctl() to be seen whole.
  std::string reply(std::vector<std::string> args) {
    auto out = ctl(std::move(args));
    EXPECT_EQ(out.status, 0) << out.err;
    if (!out.out.empty() && out.out.back() == '\n') out.out.pop_back();
    return out.out;
  }
  // Parses the file afresh on each call, so it shows the key on disk now, to be compared with the
  // one the daemon holds in memory.
  std::string key_file_p() {
    return nlohmann::json::parse(*sandbox.read_file(kKey))["p"].get<std::string>();
  }
};

TEST_F(IpcTest, StaleSocketFileIsReplacedAndPubkeyMatchesTheKeyFile) {
  // The path is already taken by a regular file, so the daemon can bind its socket only after
  // deleting it.
  sandbox.write_file(kSocket, "left over from an earlier run");
  start();
  EXPECT_EQ(reply({"pubkey"}), key_file_p());
}

TEST_F(IpcTest, RegenerateKeysReplacesTheKeyEverywhere) {
  start();
  std::string original = reply({"pubkey"});
  std::string first = reply({"regenerate-keys"});
  EXPECT_EQ(reply({"pubkey"}), first);
  std::string second = reply({"regenerate-keys"});
  // Asking again through pubkey checks the key in memory, while key_file_p() below checks the
  // disk; both must have moved on to the second key.
  EXPECT_EQ(reply({"pubkey"}), second);
  EXPECT_NE(first, original);
  EXPECT_NE(second, first);
  EXPECT_EQ(key_file_p(), second);
  // The keyword is required, since stat also names the function called on the next line.
  struct stat st {};
  ASSERT_EQ(::stat(sandbox.host(kKey).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(sandbox.wait_for_text(kLog, "[INFO] regenerated keys, new public key is " + second));
}

TEST_F(IpcTest, RegenerateKeysRecreatesAMissingStorageDirectory) {
  start();
  // Takes the key file and the log away from under the running daemon, so the save has to create
  // the directory again before it can write.
  std::filesystem::remove_all(sandbox.host(kStorage));
  std::string key = reply({"regenerate-keys"});
  EXPECT_EQ(key_file_p(), key);
}

TEST_F(IpcTest, BundlesAndICloudBundlesListTheDevicesContainers) {
  auto groups = sandbox.host("/var/mobile/Containers/Shared/AppGroup");
  auto data = sandbox.host("/var/mobile/Containers/Data/Application");
  testing::write_container(groups / "1", Identifier::of("group.com.example.shared"),
                           PlistEncoding::Binary);
  testing::write_container(data / "2", Identifier::of("com.example.notes"), PlistEncoding::Xml);
  testing::write_container(data / "3", Identifier::of("  "),
                           PlistEncoding::Xml);  // blank: left out
  testing::write_container(data / "4", Identifier::number(), PlistEncoding::Binary);
  auto icloud = "/var/mobile/Library/Mobile Documents/";
  sandbox.make_dirs(icloud + std::string("iCloud~com~example~notes"));
  sandbox.make_dirs(icloud + std::string("com~apple~CloudDocs"));
  sandbox.make_dirs(icloud + std::string("   "));
  start();

  auto bundles = nlohmann::json::parse(reply({"bundles"})).get<std::set<std::string>>();
  EXPECT_EQ(bundles, (std::set<std::string>{"group.com.example.shared", "com.example.notes"}));
  auto names = nlohmann::json::parse(reply({"icloud-bundles"})).get<std::set<std::string>>();
  EXPECT_EQ(names, (std::set<std::string>{"iCloud.com.example.notes", "com.apple.CloudDocs"}));
}

TEST_F(IpcTest, EmptyListsAndMissingFolders) {
  sandbox.make_dirs("/var/mobile/Containers/Shared/AppGroup");
  sandbox.make_dirs("/var/mobile/Containers/Data/Application");
  start();
  // Folders that exist but hold nothing give an empty list, which is a success. The iCloud folder
  // was never made, and that is an error.
  EXPECT_EQ(reply({"bundles"}), "[]");
  auto out = ctl({"icloud-bundles"});
  // The server sends nothing when a command fails, and tarnctl turns that into status 1. Status 3
  // stands for a daemon that is absent or does not answer, and 2 for bad arguments.
  EXPECT_EQ(out.status, 1);
  EXPECT_EQ(out.out, "");
  // The line feed in the expected text matters: it shows that the log line ends after the
  // outermost message, with no causes behind it.
  EXPECT_TRUE(sandbox.wait_for_text(
      kLog, "[ERROR] processing IPC reply errored: failed to list icloud bundles\n"));
}

TEST_F(IpcTest, MissingContainerFolderFailsBundlesAndIsTriedAgain) {
  start();
  auto out = ctl({"bundles"});
  EXPECT_EQ(out.status, 1);
  EXPECT_TRUE(sandbox.wait_for_text(
      kLog, "[ERROR] processing IPC reply errored: failed to list app bundles\n"));
  // Nothing half-built was kept: once the folders exist the next use builds the map.
  testing::write_container(sandbox.host("/var/mobile/Containers/Shared/AppGroup/1"),
                           Identifier::of("group.a"), PlistEncoding::Xml);
  sandbox.make_dirs("/var/mobile/Containers/Data/Application");
  EXPECT_EQ(reply({"bundles"}), "[\"group.a\"]");
}

TEST_F(IpcTest, TarnctlSaysWhenTheDaemonIsNotRunning) {
  auto out = ctl({"pubkey"});
  EXPECT_EQ(out.status, 3);
  EXPECT_NE(out.err.find("cannot reach the daemon"), std::string::npos) << out.err;
}

// A daemon that accepted nothing and says nothing (stopped, or hung) must
// not hang the app's script: tarnctl gives up at its deadline.
TEST_F(IpcTest, TarnctlGivesUpOnADaemonThatDoesNotAnswer) {
  const std::string quiet = "/tmp/quiet.sock";
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string path = sandbox.host(quiet).string();
  ASSERT_LT(path.size(), sizeof addr.sun_path);
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path;
  ASSERT_EQ(::listen(listener, 4), 0);

  auto start = std::chrono::steady_clock::now();
  auto out = ctl({"--socket", quiet, "--timeout", "1", "pubkey"});
  EXPECT_EQ(out.status, 3) << out.err;
  EXPECT_NE(out.err.find("the daemon did not answer 'pubkey' within 1 s"), std::string::npos)
      << out.err;
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1s);

  struct Case {
    const char* value;
  };
  for (const Case& c : {Case{"0"}, Case{"abc"}, Case{"-1"}, Case{"86401"}}) {
    auto bad = ctl({"--socket", quiet, "--timeout", c.value, "pubkey"});
    EXPECT_EQ(bad.status, 2) << c.value;
    EXPECT_NE(bad.err.find("--timeout wants seconds"), std::string::npos)
        << c.value << ": " << bad.err;
  }
  ::close(listener);
}

// A control socket whose listen backlog is full (a daemon that stopped
// accepting, or clients queued behind a slow command): connecting itself
// waits, and the deadline covers that wait too.
TEST_F(IpcTest, TarnctlGivesUpOnASocketWhoseBacklogIsFull) {
  const std::string full = "/tmp/full.sock";
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string path = sandbox.host(full).string();
  ASSERT_LT(path.size(), sizeof addr.sun_path);
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path;
  ASSERT_EQ(::listen(listener, 0), 0);
  // Queued connections that are never accepted, until no more fit.
  std::vector<int> queued;
  for (int i = 0; i < 64; ++i) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ASSERT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << std::strerror(errno);
      ::close(fd);
      break;
    }
    queued.push_back(fd);
  }
  ASSERT_LT(queued.size(), 64u) << "the backlog never filled";

  auto start = std::chrono::steady_clock::now();
  auto out = sandbox.run(
      {testing::program_path("tarnctl"), "--socket", full, "--timeout", "1", "pubkey"}, 20s);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(out.status, 3) << out.err;
  EXPECT_NE(out.err.find("the daemon did not answer 'pubkey' within 1 s"), std::string::npos)
      << out.err;
  EXPECT_GE(took, 1s);
  for (int fd : queued) ::close(fd);
  ::close(listener);
}

// Sends raw bytes to the control socket from outside the sandbox and reads
// the reply to its end.
std::string raw_request(Sandbox& sandbox, std::string_view bytes, bool shutdown_after = false) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string path = sandbox.host(kSocket).string();
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  // The function returns a value, so it cannot use ASSERT, which returns without one; after a
  // failure it carries on and yields whatever was read.
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path;
  EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
  if (shutdown_after) ::shutdown(fd, SHUT_WR);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, n);
  ::close(fd);
  return out;
}

TEST_F(IpcTest, RequestFramingOnTheRealSocket) {
  start();
  std::string key = key_file_p();
  // The length covers 6 letters, the NUL and 8 more bytes; what follows the NUL must not change
  // the answer.
  EXPECT_EQ(raw_request(sandbox, std::string("pubkey\0and more", 15)), key);
  EXPECT_EQ(raw_request(sandbox, "pubkey", true), "");  // "pubke" is taken as a pairing code
  EXPECT_EQ(raw_request(sandbox, std::string("reload-mounts\n\0", 15)), "");
  // The first byte announces a two-byte UTF-8 character, but the second is not a continuation
  // byte, so the request cannot become text.
  EXPECT_EQ(raw_request(sandbox, std::string("\xc3\x28\0", 3)), "");
  {
    // A client that goes before its reply is written.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, sandbox.host(kSocket).c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::write(fd, "bundles", 8), 8);  // with its NUL
    ::close(fd);
  }
  // A normal answer here proves that neither the refused requests nor the client that left early
  // stopped the server.
  EXPECT_EQ(raw_request(sandbox, std::string("pubkey\0", 7)), key);
  // The log writer is asynchronous: wait for the lines rather than read once.
  EXPECT_TRUE(sandbox.wait_for_text(
      kLog, "[ERROR] processing IPC reply errored: failed to process qr code\n"));
  EXPECT_TRUE(sandbox.wait_for_text(
      kLog, "[ERROR] processing IPC reply errored: failed to convert replied string to UTF-8\n"));
}

TEST_F(IpcTest, GenerateConfigNeedsARoute) {
  start();
  auto out = ctl({"generate-config"});
  EXPECT_EQ(out.status, 1);
  EXPECT_TRUE(sandbox.wait_for_text(
      kLog, "[ERROR] processing IPC reply errored: failed to generate configuration string\n"));

  // A default route (over loopback, with an address of its own) gives the
  // daemon an address to announce.
  for (auto args : std::vector<std::vector<std::string>>{
           {"addr", "add", "10.9.8.7/32", "dev", "lo"},
           {"route", "add", "default", "dev", "lo", "src", "10.9.8.7"}}) {
    args.insert(args.begin(), "/sbin/ip");
    auto r = sandbox.run(args);
    ASSERT_EQ(r.status, 0) << r.err;
  }
  // The daemon was not restarted, so it must look for its address at each request and not just
  // once at startup.
  out = ctl({"generate-config"});
  ASSERT_EQ(out.status, 0) << out.err;
  std::string text = out.out;  // ends in a line feed already, so tarnctl adds none
  auto config = config::ConnectionConfig::from_toml(text);
  ASSERT_TRUE(config) << config.error().report() << "\n" << text;
  EXPECT_EQ(config->ip, "10.9.8.7");
  EXPECT_EQ(config->port, 28988);
  EXPECT_EQ(config->pubkey, key_file_p());
  // Four line feeds mean four lines: ip, port, hostname and pubkey. The hostname depends on the
  // machine, so the check below stops where its value begins.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 4) << text;
  EXPECT_EQ(text.rfind("ip = '10.9.8.7'\nport = 28988\nhostname = ", 0), 0u) << text;
}

// A UDP socket inside the sandbox, bound to loopback, standing in for the
// pairing client.
struct PairingListener {
  int fd;
  std::uint16_t port;
  explicit PairingListener(Sandbox& sandbox) {
    fd = sandbox.socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    // The address was zeroed, so bind asked for port 0 and the kernel chose a free one;
    // getsockname has filled it in, in network byte order.
    port = ntohs(addr.sin_port);
  }
  ~PairingListener() { ::close(fd); }
  // Gives nothing on a timeout or an error. The buffer is larger than any UDP payload, so a
  // datagram is never cut, and a timeout of 0 only looks at what is already queued.
  std::optional<std::vector<std::uint8_t>> receive(int timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) != 1) return std::nullopt;
    std::vector<std::uint8_t> buf(65536);
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n < 0) return std::nullopt;
    buf.resize(n);
    return buf;
  }
};

TEST_F(IpcTest, PairingCodeSendsOneDatagramWithOurKey) {
  start();
  PairingListener listener(sandbox);
  config::QrConnection connection;
  connection.ip = boost::asio::ip::make_address("127.0.0.1");
  connection.port = listener.port;
  for (int i = 0; i < 32; ++i) connection.code[i] = static_cast<std::uint8_t>(0xe0 + i);
  std::string code = std::string(config::kPairingCodePrefix) + config::to_base64(connection);
  EXPECT_EQ(reply({"pair", code}), "ok");

  auto datagram = listener.receive(20000);
  ASSERT_TRUE(datagram);
  ASSERT_GT(datagram->size(), 32u);
  EXPECT_TRUE(std::equal(connection.code.begin(), connection.code.end(), datagram->begin()));
  auto data = config::decode_qr_data(*datagram);
  ASSERT_TRUE(data) << data.error().report();
  EXPECT_EQ(data->port, 28988);
  EXPECT_EQ(config::Base64::encode(data->pubkey), key_file_p());
  EXPECT_EQ((*datagram)[32], 0x93);
  // One datagram per code: a later command finds nothing more queued.
  EXPECT_EQ(reply({"pubkey"}), key_file_p());
  EXPECT_FALSE(listener.receive(0));
  EXPECT_TRUE(sandbox.wait_for_text(kLog, "[INFO] qr code says to connect to 127.0.0.1:" +
                                              std::to_string(listener.port)));
}

TEST_F(IpcTest, PairingCodeForAVersion6AddressFailsInThePairingTask) {
  start();
  config::QrConnection connection;
  connection.ip = boost::asio::ip::make_address("::1");
  connection.port = 4000;
  std::string code = std::string(config::kPairingCodePrefix) + config::to_base64(connection);
  // The code itself is well formed, so the reply is still "ok"; the failure comes later and shows
  // only in the log.
  EXPECT_EQ(reply({"pair", code}), "ok");
  ASSERT_TRUE(sandbox.wait_for_text(kLog, "[ERROR] qr pairing connection errored"));
  auto log = *sandbox.read_file(kLog);
  // Searches for the cause only from the headline onwards, so an earlier line with the same words
  // cannot satisfy it. The wait above guarantees that the headline is there.
  EXPECT_NE(log.find("failed to connect to qr client", log.find("qr pairing connection errored")),
            std::string::npos)
      << log;
}

TEST_F(IpcTest, BadPairingCodesAreRefusedWithoutAReply) {
  start();
  config::QrConnection connection;
  connection.ip = boost::asio::ip::make_address("127.0.0.1");
  connection.port = 4000;
  std::string good = config::to_base64(connection);
  auto b64 = [](std::vector<std::uint8_t> bytes) { return config::Base64::encode(bytes); };
  std::vector<std::uint8_t> head = {0x93, 0x81, 0x00, 0x94, 127, 0, 0, 1, 0xcd, 0x0f, 0xa0};
  auto with = [&](std::vector<std::uint8_t> tail) {
    auto v = head;
    v.insert(v.end(), tail.begin(), tail.end());
    return v;
  };
  std::vector<std::uint8_t> code31 = {0xdc, 0x00, 0x1f};
  code31.resize(3 + 31, 1);
  std::vector<std::uint8_t> binary = {0xc4, 0x20};
  binary.resize(2 + 32, 1);
  std::vector<std::uint8_t> ip_text = {0x93, 0xa9, '1',  '2',  '7',  '.',  '0',  '.', '0',
                                       '.',  '1',  0xcd, 0x0f, 0xa0, 0xdc, 0x00, 0x20};
  ip_text.resize(ip_text.size() + 32, 1);
  struct Case {
    std::string name, code, cause;
  } cases[] = {
      {"plus", "TA42~+" + good.substr(1), "failed to decode base64"},
      {"slash", "TA42~/" + good.substr(1), "failed to decode base64"},
      {"line feed", "TA42~" + good + "\n", "failed to decode base64"},
      {"wrong prefix", "TA43~" + good, "invalid qr code"},
      {"31-byte code", "TA42~" + b64(with(code31)), "failed to decode msgpack data"},
      {"code as binary", "TA42~" + b64(with(binary)), "failed to decode msgpack data"},
      {"ip as text", "TA42~" + b64(ip_text), "failed to decode msgpack data"},
  };
  for (const auto& c : cases) {
    auto out = ctl({"pair", c.code});
    EXPECT_EQ(out.status, 1) << c.name;
    EXPECT_EQ(out.out, "") << c.name;
  }
  std::string line = "[ERROR] processing IPC reply errored: failed to process qr code\n";
  auto count_in = [&](const std::string& log) {
    std::size_t count = 0;
    for (auto at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++count;
    return count;
  };
  // Lines reach the file asynchronously.
  auto log = sandbox.wait_for_content(kLog, [&](const std::string& log) {
    return count_in(log) >= std::size(cases);
  });
  EXPECT_EQ(count_in(log), std::size(cases)) << log;
  EXPECT_EQ(log.find("qr code says to connect"), std::string::npos) << "a pairing task started";
}

}  // namespace
}  // namespace tarn
