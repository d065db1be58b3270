// The connection server in this process, with small limits: the handshake
// deadline, the slots of unfinished handshakes, the budget of failure lines
// and the liveness options of established connections.
#include "tarn/daemon/connection_server.hpp"

#include "tarn/testing/log_capture.hpp"
#include "tarn/testing/tunnel_client.hpp"
#include "tarn/tunnel/handshake.hpp"
#include "tarn/tunnel/net.hpp"
#include "tarn/tunnel/noise_params.hpp"
#include "tarn/tunnel/opening.hpp"
#include "tarn/tunnel/tunnel_error.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace tarn::daemon {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::LogCapture;

struct NotFound : http::Handler {
  Task<http::Response> handle(http::Request) override {
    co_return http::simple_response(404, "not found");
  }
};

// A client socket, connected to the server in this process.
struct Peer {
  int fd = -1;
  // When the connection was asked for: nothing the server does for it can
  // come earlier.
  Clock::time_point connected;
  // From `from`, an address of the loopback (127.0.0.1 unless told).
  explicit Peer(std::uint16_t port, const char* from = nullptr) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (from) {
      sockaddr_in source{};
      source.sin_family = AF_INET;
      ::inet_pton(AF_INET, from, &source.sin_addr);
      EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source), 0);
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Before: the server may take the connection before connect() returns.
    connected = Clock::now();
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  }
  ~Peer() {
    if (fd >= 0) ::close(fd);
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;
  void send(std::span<const std::uint8_t> bytes) {
    ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size()));
  }
  // Whether the server closed the connection within `timeout`.
  bool closed_within(std::chrono::milliseconds timeout) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
    char c;
    return ::recv(fd, &c, 1, MSG_DONTWAIT) <= 0;
  }
  // Gives the socket to a tunnel client.
  int release() { return std::exchange(fd, -1); }
};

std::vector<std::uint8_t> opening_now() {
  auto o = tunnel::make_opening(tunnel::system_clock_now).value();
  return {o.begin(), o.end()};
}

struct ServerTest : ::testing::Test {
  LogCapture& logs = LogCapture::install();
  rt::Runtime runtime{2, 1};
  tunnel::noise::Keypair keys = tunnel::noise::generate_keypair(tunnel::noise_params()).value();
  RwLock<tunnel::noise::Keypair> keypair{keys};
  // No list: every computer is served, as these connections' random keys
  // need.
  std::shared_ptr<PairedComputers> computers = std::make_shared<PairedComputers>(
      "computers.json", PairedComputers::State::OpenDoor, std::vector<config::PairedComputer>{},
      PairingLimits{});
  std::uint16_t port = 0;

  ServerTest() { logs.clear(); }

  void start(ServerLimits limits) {
    auto acceptor = bind_listener(runtime.executor(), 0);
    ASSERT_TRUE(acceptor) << acceptor.error().report();
    port = acceptor->local_endpoint().port();
    // The acceptor lives in the task, and goes with it when the runtime
    // ends.
    rt::spawn_logged(
        runtime.executor(),
        [](asio::ip::tcp::acceptor a, Executor ex, RwLock<tunnel::noise::Keypair>& k,
           std::shared_ptr<PairedComputers> c, ServerLimits l) -> Task<Result<void>> {
          co_return co_await serve_connections(a, ex, k, std::move(c), std::make_shared<NotFound>(),
                                               l);
        }(std::move(*acceptor), runtime.executor(), keypair, computers, limits),
        "server errored");
  }

  // A real client: handshake and one request.
  void expect_served(const char* from = nullptr) {
    Peer peer(port, from);
    auto client = testing::TunnelClient::open(peer.release(), keys.public_key);
    ASSERT_TRUE(client) << client.error().report();
    auto reply = (*client)->request("GET", "/x");
    ASSERT_TRUE(reply) << reply.error().report();
    EXPECT_EQ(reply->status, 404);
  }

  // A tunnel with one request answered, kept open.
  std::unique_ptr<testing::TunnelClient> served_tunnel() {
    Peer peer(port);
    auto client = testing::TunnelClient::open(peer.release(), keys.public_key);
    EXPECT_TRUE(client) << client.error().report();
    if (!client) return nullptr;
    auto reply = (*client)->request("GET", "/x");
    EXPECT_TRUE(reply && reply->status == 404);
    return std::move(*client);
  }

  std::size_t tunnel_error_lines() {
    return logs.find("encrypted tunnel errored", log::Level::Error).size();
  }
};

TEST_F(ServerTest, UnfinishedHandshakesAreClosedAtTheDeadlineWithoutALine) {
  ServerLimits limits;
  limits.handshake_deadline = 2s;
  start(limits);
  auto opening = opening_now();
  std::array<std::uint8_t, tunnel::MAX_PREFIX_BYTES> prefix;
  auto n = *tunnel::encode_size_prefix(48, prefix);
  struct Case {
    const char* name;
    std::vector<std::uint8_t> sent;
  };
  std::vector<std::uint8_t> half(opening.begin(), opening.begin() + 100);
  std::vector<std::uint8_t> announced = opening;
  announced.insert(announced.end(), prefix.begin(), prefix.begin() + n);
  announced.insert(announced.end(), 10, 0x42);
  Case cases[] = {
      {"nothing", {}},
      {"half the opening", half},
      {"the opening and part of a message", announced},
  };
  std::vector<std::unique_ptr<Peer>> peers;
  for (auto& c : cases) {
    peers.push_back(std::make_unique<Peer>(port));
    if (!c.sent.empty()) peers.back()->send(c.sent);
  }
  for (std::size_t i = 0; i < peers.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_TRUE(peers[i]->closed_within(20s));
    EXPECT_GE(Clock::now() - peers[i]->connected, 2s);
  }
  EXPECT_EQ(tunnel_error_lines(), 0u);
  // The deadline does not touch a client that completes in time.
  expect_served();
}

TEST_F(ServerTest, AtTheCapTheOldestUnfinishedHandshakeMakesWay) {
  ServerLimits limits;
  limits.handshake_deadline = 1h;
  limits.max_pending_handshakes = 3;
  start(limits);
  std::vector<std::unique_ptr<Peer>> peers;
  for (int i = 0; i < 5; ++i) peers.push_back(std::make_unique<Peer>(port));
  EXPECT_TRUE(peers[0]->closed_within(10s));
  EXPECT_TRUE(peers[1]->closed_within(10s));
  for (int i = 2; i < 5; ++i) EXPECT_FALSE(peers[i]->closed_within(200ms)) << i;
  // A real client still gets through, in the slot of the oldest.
  expect_served();
  EXPECT_TRUE(peers[2]->closed_within(10s));
  EXPECT_FALSE(peers[3]->closed_within(100ms));
  EXPECT_EQ(tunnel_error_lines(), 0u);
}

// A peer that sends the opening and a valid first message and then
// stalls: it has shown it knows the server's key. Returns once the
// server's answer (its message 2,1) is in.
std::unique_ptr<Peer> proved_peer(std::uint16_t port, std::span<const std::uint8_t> key) {
  auto peer = std::make_unique<Peer>(port);
  auto initiator = tunnel::build_initiator(tunnel::noise_params(), key).value();
  std::vector<std::uint8_t> message(128);
  std::size_t len = initiator.write_message({}, message).value();
  std::vector<std::uint8_t> wire = opening_now();
  std::array<std::uint8_t, tunnel::MAX_PREFIX_BYTES> prefix;
  std::size_t n = *tunnel::encode_size_prefix(len, prefix);
  wire.insert(wire.end(), prefix.begin(), prefix.begin() + n);
  wire.insert(wire.end(), message.begin(), message.begin() + len);
  peer->send(wire);
  // All of the answer, so that nothing but the close is left to read.
  tunnel::SizePrefixDecoder decoder;
  auto step = tunnel::SizePrefixDecoder::Step::NeedMore;
  while (step == tunnel::SizePrefixDecoder::Step::NeedMore) {
    std::uint8_t byte;
    EXPECT_EQ(::recv(peer->fd, &byte, 1, MSG_WAITALL), 1);
    step = decoder.feed(byte);
  }
  EXPECT_EQ(step, tunnel::SizePrefixDecoder::Step::Done);
  std::vector<std::uint8_t> reply(decoder.value());
  EXPECT_EQ(::recv(peer->fd, reply.data(), reply.size(), MSG_WAITALL), ssize_t(reply.size()));
  return peer;
}

TEST_F(ServerTest, ProvedHandshakesKeepTheirSlotsWhileUnprovedOnesMakeWay) {
  ServerLimits limits;
  limits.handshake_deadline = 1h;
  limits.max_pending_handshakes = 2;
  start(limits);
  auto p1 = proved_peer(port, keys.public_key);
  std::vector<std::unique_ptr<Peer>> idle;
  for (int i = 0; i < 3; ++i) idle.push_back(std::make_unique<Peer>(port));
  EXPECT_TRUE(idle[0]->closed_within(10s));
  EXPECT_TRUE(idle[1]->closed_within(10s));
  EXPECT_FALSE(idle[2]->closed_within(100ms));
  EXPECT_FALSE(p1->closed_within(100ms));
  // Proved ones make way for each other only when no slot holds an
  // unproved one.
  auto p2 = proved_peer(port, keys.public_key);
  EXPECT_TRUE(idle[2]->closed_within(10s));
  auto p3 = proved_peer(port, keys.public_key);
  EXPECT_TRUE(p1->closed_within(10s));
  EXPECT_FALSE(p2->closed_within(100ms));
  EXPECT_FALSE(p3->closed_within(100ms));
  EXPECT_EQ(tunnel_error_lines(), 0u);
}

TEST_F(ServerTest, AtTheCapTheSourceHoldingMostUnfinishedHandshakesMakesWay) {
  ServerLimits limits;
  limits.handshake_deadline = 1h;
  limits.max_pending_handshakes = 4;
  start(limits);
  // The oldest of all, from an address of its own.
  Peer other(port, "127.0.0.1");
  std::vector<std::unique_ptr<Peer>> flood;
  for (int i = 0; i < 6; ++i) flood.push_back(std::make_unique<Peer>(port, "127.0.0.2"));
  // Slots for the other and three of the flood; the flood's oldest went.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(flood[i]->closed_within(10s)) << i;
  for (int i = 3; i < 6; ++i) EXPECT_FALSE(flood[i]->closed_within(200ms)) << i;
  EXPECT_FALSE(other.closed_within(100ms));
  // A client at a third address gets in, in the slot of the flood's oldest.
  expect_served("127.0.0.3");
  EXPECT_TRUE(flood[3]->closed_within(10s));
  EXPECT_FALSE(other.closed_within(100ms));
}

// The opening and a first message of junk from `from`; whether the
// server closed the connection after it.
bool junk_handshake(std::uint16_t port, const char* from) {
  Peer peer(port, from);
  std::vector<std::uint8_t> wire = opening_now();
  std::array<std::uint8_t, tunnel::MAX_PREFIX_BYTES> prefix;
  std::size_t n = *tunnel::encode_size_prefix(48, prefix);
  wire.insert(wire.end(), prefix.begin(), prefix.begin() + n);
  wire.insert(wire.end(), 48, 0x5a);
  peer.send(wire);
  return peer.closed_within(10s);
}

TEST_F(ServerTest, AnAddressThatFailsHandshakesIsClosedUnprocessedForAWhile) {
  ServerLimits limits;
  limits.failed_handshakes = {.burst = 3, .window = 1h, .max_keys = 16};
  start(limits);
  // Handshakes that prove the key do not count.
  for (int i = 0; i < 4; ++i) expect_served("127.0.0.2");
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(junk_handshake(port, "127.0.0.2")) << i;
  ASSERT_FALSE(logs.wait_for("closed without processing its first message", 1s));
  // Now even the key does not get that address in: its first message is
  // read but not processed, and the connection closed.
  Peer peer(port, "127.0.0.2");
  auto refused = testing::TunnelClient::open(peer.release(), keys.public_key);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().outer_code(), tunnel::TunnelErrc::opening_refused)
      << refused.error().to_string();
  ASSERT_TRUE(
      logs.wait_for("3 failed handshakes within 3600 s from 127.0.0.2; closed without "
                    "processing its first message",
                    10s));
  // Other addresses have budgets of their own.
  expect_served("127.0.0.3");
}

TEST_F(ServerTest, TunnelsBeyondTheCapAreToldSoAndTheIdleMakeWay) {
  ServerLimits limits;
  limits.max_tunnels = 2;
  limits.tunnel_idle_evictable = 1h;
  start(limits);
  auto first = served_tunnel();
  auto second = served_tunnel();
  {
    Peer peer(port);
    auto third = testing::TunnelClient::open(peer.release(), keys.public_key);
    ASSERT_TRUE(third) << third.error().report();
    auto reply = (*third)->request("GET", "/x");
    ASSERT_FALSE(reply);
    EXPECT_NE(reply.error().to_string().find("too many connections: all 2 are in use"),
              std::string::npos)
        << reply.error().to_string();
  }
  // A place that comes free is taken again.
  first.reset();
  std::unique_ptr<testing::TunnelClient> again;
  for (int i = 0; i < 50 && !again; ++i) {
    Peer peer(port);
    auto client = testing::TunnelClient::open(peer.release(), keys.public_key);
    if (client && (*client)->request("GET", "/x"))
      again = std::move(*client);
    else
      std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(again);

  // With a short idle time, the tunnel idle longest makes way for a new one.
  limits.tunnel_idle_evictable = 1s;
  start(limits);
  auto quiet = served_tunnel();
  auto busy = served_tunnel();
  std::this_thread::sleep_for(1500ms);
  ASSERT_TRUE(busy->request("GET", "/x"));
  expect_served();
  auto gone = quiet->request("GET", "/x");
  EXPECT_FALSE(gone);
  EXPECT_TRUE(busy->request("GET", "/x"));
}

TEST_F(ServerTest, RepeatedFailuresOfOnePeerAreCountedNotLogged) {
  ServerLimits limits;
  limits.failure_log = {.burst = 2, .window = 3s, .max_keys = 16};
  start(limits);
  auto opening = opening_now();
  std::vector<std::uint8_t> half(opening.begin(), opening.begin() + 100);
  for (int i = 0; i < 6; ++i) {
    Peer peer(port);
    peer.send(half);
    ::shutdown(peer.fd, SHUT_WR);
    // Its failure ("failed to initialize handshake") is in before the next.
    EXPECT_TRUE(peer.closed_within(10s));
  }
  ASSERT_TRUE(logs.wait_for("more failures from 127.0.0.1 were not logged", 20s));
  // Every failure is either a line or counted in one; normally (all six
  // within one window) two lines and "4 more".
  std::size_t lines = tunnel_error_lines();
  std::uint64_t held = 0;
  for (auto& r : logs.find("more failures from", log::Level::Warn)) {
    held += std::stoull(r.message);
  }
  EXPECT_EQ(lines + held, 6u);
  EXPECT_LT(lines, 6u);
  EXPECT_GE(held, 1u);
}

// The server's end of the connection whose client end is `client_fd`: the
// socket in this process whose peer is the client's address.
int server_end_of(int client_fd) {
  sockaddr_in client{};
  socklen_t len = sizeof client;
  ::getsockname(client_fd, reinterpret_cast<sockaddr*>(&client), &len);
  DIR* dir = ::opendir("/proc/self/fd");
  int found = -1;
  while (dirent* e = ::readdir(dir)) {
    int fd = std::atoi(e->d_name);
    if (fd <= 2 || fd == client_fd) continue;
    sockaddr_in peer{};
    socklen_t plen = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &plen) != 0) continue;
    if (peer.sin_family == AF_INET && peer.sin_port == client.sin_port) found = fd;
  }
  ::closedir(dir);
  return found;
}

int int_option(int fd, int level, int option) {
  int value = -1;
  socklen_t len = sizeof value;
  ::getsockopt(fd, level, option, &value, &len);
  return value;
}

TEST_F(ServerTest, EstablishedConnectionsNoticeAVanishedPeer) {
  ServerLimits limits;
  limits.liveness = {.idle = 7s, .interval = 3s, .probes = 5, .user_timeout = 21s};
  start(limits);
  Peer idle(port);
  Peer peer(port);
  int client_fd = peer.fd;
  auto client = testing::TunnelClient::open(peer.release(), keys.public_key);
  ASSERT_TRUE(client) << client.error().report();
  ASSERT_TRUE((*client)->request("GET", "/x"));
  int server_fd = server_end_of(client_fd);
  ASSERT_GE(server_fd, 0);
  EXPECT_EQ(int_option(server_fd, SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(int_option(server_fd, IPPROTO_TCP, TCP_KEEPIDLE), 7);
  EXPECT_EQ(int_option(server_fd, IPPROTO_TCP, TCP_KEEPINTVL), 3);
  EXPECT_EQ(int_option(server_fd, IPPROTO_TCP, TCP_KEEPCNT), 5);
  EXPECT_EQ(int_option(server_fd, IPPROTO_TCP, TCP_USER_TIMEOUT), 21000);
  // Before the handshake the deadline is what counts: no keep-alive yet.
  int idle_server = server_end_of(idle.fd);
  ASSERT_GE(idle_server, 0);
  EXPECT_EQ(int_option(idle_server, SOL_SOCKET, SO_KEEPALIVE), 0);
}

TEST(HandshakeSlotsFor, AQuarterOfTheDescriptorsWithinBounds) {
  struct Case {
    std::uint64_t descriptors;
    std::size_t slots;
  };
  for (Case c :
       {Case{0, kMinPendingHandshakes}, Case{64, kMinPendingHandshakes}, Case{256, 64},
        Case{10240, kMaxPendingHandshakes}, Case{std::uint64_t(1) << 40, kMaxPendingHandshakes}}) {
    EXPECT_EQ(pending_handshakes_for(c.descriptors), c.slots) << c.descriptors;
  }
}

}  // namespace
}  // namespace tarn::daemon
