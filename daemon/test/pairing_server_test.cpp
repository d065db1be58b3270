// The connection server and the control commands in this process, sharing
// one paired computers store with a short code lifetime: which tunnels are
// let in, how the others are turned away, and what pairing leaves behind.
#include "tarn/daemon/commands.hpp"
#include "tarn/daemon/connection_server.hpp"

#include "tarn/config/pairing.hpp"
#include "tarn/testing/files.hpp"
#include "tarn/testing/log_capture.hpp"
#include "tarn/testing/temp_dir.hpp"
#include "tarn/testing/tunnel_client.hpp"
#include "tarn/tunnel/noise_params.hpp"
#include "tarn/tunnel_http2/tunnel_http2.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace tarn::daemon {
namespace {

using namespace std::chrono_literals;
using testing::TunnelClient;

struct NotFound : http::Handler {
  Task<http::Response> handle(http::Request) override {
    co_return http::simple_response(404, "not found");
  }
};

struct Computer {
  tunnel::noise::Keypair keys = tunnel::noise::generate_keypair(tunnel::noise_params()).value();
  std::vector<std::uint8_t> private_key() const { return keys.private_key; }
  std::string fingerprint() const { return tunnel::key_fingerprint(keys.public_key); }
  // A pairing code for this computer, as `tarn pair` shows it.
  std::string pairing_code(std::uint8_t nonce_byte = 1) const {
    config::QrConnection connection;
    connection.ip = asio::ip::make_address("127.0.0.1");
    connection.port = 9;
    tunnel::PairingNonce nonce;
    nonce.fill(nonce_byte);
    connection.code = tunnel::commit_pairing_code(nonce, keys.public_key);
    return std::string(config::kPairingCodePrefix) + config::to_base64(connection);
  }
};

struct PairingServer : ::testing::Test {
  testing::LogCapture& logs = testing::LogCapture::install();
  tarn::testing::TempDir dir{"pairing-server"};
  DevicePaths paths{dir.path() / "storage", dir.path() / "sock", dir.path() / "mobile"};
  rt::Runtime runtime{2, 2};
  tunnel::noise::Keypair keys = tunnel::noise::generate_keypair(tunnel::noise_params()).value();
  RwLock<tunnel::noise::Keypair> keypair{keys};
  std::shared_ptr<PairedComputers> computers;
  std::uint16_t port = 0;
  // Where pairing tasks go: it never runs, so no datagram is sent and the
  // process-wide keypair is left alone.
  asio::io_context parked;

  PairingServer() { logs.clear(); }

  void start(PairingLimits limits = {}) {
    std::filesystem::create_directories(paths.storage);
    computers = PairedComputers::load(paths.computers_file(), limits);
    auto acceptor = bind_listener(runtime.executor(), 0);
    ASSERT_TRUE(acceptor) << acceptor.error().report();
    port = acceptor->local_endpoint().port();
    rt::spawn_logged(
        runtime.executor(),
        [](asio::ip::tcp::acceptor a, Executor ex, RwLock<tunnel::noise::Keypair>& k,
           std::shared_ptr<PairedComputers> c) -> Task<Result<void>> {
          co_return co_await serve_connections(a, ex, k, std::move(c), std::make_shared<NotFound>(),
                                               ServerLimits{});
        }(std::move(*acceptor), runtime.executor(), keypair, computers),
        "server errored");
  }

  Result<std::string> command(std::string text) {
    CommandContext context{paths, parked.get_executor(), 28988, computers};
    std::optional<Result<std::string>> out;
    runtime.block_on([](std::optional<Result<std::string>>& out, CommandContext context,
                        std::string text) -> Task<void> {
      out.emplace(co_await run_command(context, std::move(text)));
    }(out, context, std::move(text)));
    return std::move(*out);
  }

  int connect() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    return fd;
  }
  // A tunnel of `c` with one request answered, or the failure.
  Result<std::unique_ptr<TunnelClient>> served(const Computer& c) {
    TARN_TRY(auto client, TunnelClient::open(connect(), keys.public_key, c.private_key()));
    TARN_TRY(auto reply, client->request("GET", "/x"));
    if (reply.status != 404) return Error::msg(fmt::format("status {}", reply.status));
    return client;
  }
  void expect_refused(const Computer& c) {
    auto refusal = TunnelClient::refusal(connect(), keys.public_key, c.private_key());
    ASSERT_TRUE(refusal) << refusal.error().report();
    EXPECT_EQ(refusal->code, tunnel_http2::NOT_PAIRED_ERROR_CODE);
    EXPECT_EQ(refusal->reason, "computer not paired");
  }
};

TEST_F(PairingServer, APairingCodeLetsItsComputerInOnceAndForGood) {
  start();
  Computer laptop, stranger;
  ASSERT_EQ(*command(laptop.pairing_code()), "ok");
  // A code commits to one key: another computer does not get in with it,
  // and the code stays for the computer it was made for.
  auto stranger_first = served(stranger);
  ASSERT_TRUE(stranger_first) << "no list yet: the door is open";
  stranger_first->reset();
  auto tunnel = served(laptop);
  ASSERT_TRUE(tunnel) << tunnel.error().report();
  ASSERT_TRUE(
      logs.wait_for("paired computer " + laptop.fingerprint() + " by qr from 127.0.0.1", 5s));
  expect_refused(stranger);
  ASSERT_TRUE(logs.wait_for("refused computer " + stranger.fingerprint() + " from 127.0.0.1:", 5s));
  EXPECT_EQ(logs.find("refused computer")[0].level, log::Level::Warn);

  // The list on disk says so, and "computers" shows it.
  auto list = config::parse_paired_computers(tarn::testing::read_file(paths.computers_file()));
  ASSERT_TRUE(list) << list.error().report();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].key, laptop.keys.public_key);
  EXPECT_EQ((*list)[0].how, config::PairingKind::Qr);
  EXPECT_EQ(*command("computers"), config::paired_computers_json(*list));
  // The code was used up; the computer comes back on its key alone.
  tunnel->reset();
  EXPECT_TRUE(served(laptop));
}

TEST_F(PairingServer, ACodeNotUsedInItsLifetimeLetsNobodyIn) {
  start(PairingLimits{1s, kMaxRememberedCodes});
  Computer laptop, other;
  // A first pairing closes the door.
  ASSERT_EQ(*command(other.pairing_code()), "ok");
  ASSERT_TRUE(served(other));
  ASSERT_EQ(*command(laptop.pairing_code()), "ok");
  std::this_thread::sleep_for(1500ms);
  expect_refused(laptop);
  // The same code handed in again starts anew.
  ASSERT_EQ(*command(laptop.pairing_code()), "ok");
  EXPECT_TRUE(served(laptop));
}

TEST_F(PairingServer, TheConfigurationWindowLetsOneComputerIn) {
  start();
  Computer first, second;
  // What the answer to "generate-config" does (the end-to-end tests send
  // the command itself; here it would read the process-wide keypair).
  computers->open_window(PairingClock::now());
  auto tunnel = served(first);
  ASSERT_TRUE(tunnel) << tunnel.error().report();
  ASSERT_TRUE(
      logs.wait_for("paired computer " + first.fingerprint() + " by config from 127.0.0.1", 5s));
  expect_refused(second);
  EXPECT_EQ((*computers->computers())[0].how, config::PairingKind::Config);
}

TEST_F(PairingServer, ARefusalTakesNoTunnelPlaceAndCountsAsAFailedHandshake) {
  start();
  Computer laptop;
  ASSERT_EQ(*command(laptop.pairing_code()), "ok");
  auto tunnel = served(laptop);
  ASSERT_TRUE(tunnel);
  for (std::size_t i = 0; i < kFailedHandshakesPerWindow; ++i) {
    SCOPED_TRACE(i);
    expect_refused(Computer{});
    EXPECT_EQ(computers->tunnels(), 1u);
  }
  // The address has spent its budget: its next handshake is closed before
  // any cryptography, and nothing of HTTP/2 is said.
  auto closed = TunnelClient::refusal(connect(), keys.public_key, Computer{}.private_key());
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().outer_code(), tunnel::TunnelErrc::opening_refused)
      << closed.error().report();
  EXPECT_EQ(logs.find("encrypted connection errored").size(), 0u);
}

TEST_F(PairingServer, ForgettingAComputerEndsItsTunnelAndKeepsItOut) {
  start();
  Computer laptop, desktop;
  ASSERT_EQ(*command(laptop.pairing_code()), "ok");
  ASSERT_EQ(*command(desktop.pairing_code()), "ok");
  auto lt = served(laptop);
  auto dt = served(desktop);
  ASSERT_TRUE(lt && dt);
  EXPECT_EQ(*command("forget-computer " + laptop.fingerprint()), "ok");
  auto after = (*lt)->request("GET", "/x");
  EXPECT_FALSE(after) << "its tunnel was ended";
  EXPECT_TRUE((*dt)->request("GET", "/x"));
  expect_refused(laptop);
  // Unknown, or already gone: no reply, and the log says why.
  auto again = command("forget-computer " + laptop.fingerprint());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "failed to forget computer");
  EXPECT_EQ(logs.find("failed to forget computer " + laptop.fingerprint() +
                          ": no paired computer has the key or fingerprint",
                      log::Level::Warn)
                .size(),
            1u);
  // By key.
  EXPECT_EQ(*command("forget-computer " + config::Base64::encode(desktop.keys.public_key)), "ok");
  EXPECT_EQ(*command("computers"), "[]");
}

}  // namespace
}  // namespace tarn::daemon
