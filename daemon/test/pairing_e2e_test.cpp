// Who the real tarn_server lets in: computers paired by a code or by the
// configuration window, none other once one is, everybody while none is,
// nobody when the list is broken; driven through tarnctl and the tests'
// own initiator, each computer with a static key of its own.
#include "tarn/config/base64.hpp"
#include "tarn/config/paired_computers.hpp"
#include "tarn/config/pairing.hpp"
#include "tarn/testing/sandbox.hpp"
#include "tarn/testing/tunnel_client.hpp"
#include "tarn/tunnel/noise/keys.hpp"
#include "tarn/tunnel/noise_params.hpp"
#include "tarn/tunnel/pairing_proof.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <csignal>

namespace tarn {
namespace {

using namespace std::chrono_literals;
using testing::Sandbox;
using testing::TunnelClient;

const std::string kStorage = "/var/mobile/Library/local.tarn.daemon";
const std::string kLog = kStorage + "/daemon.log";
const std::string kKey = kStorage + "/tarn.key";
const std::string kComputers = kStorage + "/computers.json";

struct Computer {
  tunnel::noise::Keypair keys = tunnel::noise::generate_keypair(tunnel::noise_params()).value();
  std::string fingerprint() const { return tunnel::key_fingerprint(keys.public_key); }
  std::string key_text() const { return config::Base64::encode(keys.public_key); }
  // The pairing code `tarn pair` would show for this computer. The answer
  // goes to a port where nobody waits: the tests connect on their own.
  std::string pairing_code() const {
    config::QrConnection connection;
    connection.ip = asio::ip::make_address("127.0.0.1");
    connection.port = 9;
    tunnel::PairingNonce nonce;
    nonce.fill(0x2a);
    connection.code = tunnel::commit_pairing_code(nonce, keys.public_key);
    return std::string(config::kPairingCodePrefix) + config::to_base64(connection);
  }
};

struct PairingTest : ::testing::Test {
  Sandbox sandbox;
  Sandbox::Process* daemon = nullptr;

  void start() {
    daemon = &sandbox.spawn({testing::program_path("tarn_server")});
    ASSERT_TRUE(sandbox.wait_for_text(kLog, "listening on port 28988", 20s));
  }
  void restart() {
    daemon->kill(SIGKILL);
    ASSERT_TRUE(daemon->wait(10s));
    start();
  }
  std::vector<std::uint8_t> server_key() {
    auto p = nlohmann::json::parse(*sandbox.read_file(kKey))["p"].get<std::string>();
    return *config::Base64::decode(p);
  }
  Sandbox::Output ctl(std::vector<std::string> args) {
    args.insert(args.begin(), testing::program_path("tarnctl"));
    return sandbox.run(args);
  }
  std::string reply(std::vector<std::string> args) {
    auto out = ctl(std::move(args));
    EXPECT_EQ(out.status, 0) << out.err;
    if (!out.out.empty() && out.out.back() == '\n') out.out.pop_back();
    return out.out;
  }
  void pair(const Computer& c) { ASSERT_EQ(reply({"pair", c.pairing_code()}), "ok"); }

  // A tunnel of `c` with one request answered, or the failure.
  Result<std::unique_ptr<TunnelClient>> served(const Computer& c) {
    TARN_TRY(auto client,
             TunnelClient::open(sandbox.connect_tcp(28988), server_key(), c.keys.private_key));
    TARN_TRY(auto answer, client->request("GET", "/no-such-mount"));
    if (answer.status != 404) return Error::msg(fmt::format("status {}", answer.status));
    return client;
  }
  void expect_served(const Computer& c) {
    auto tunnel = served(c);
    EXPECT_TRUE(tunnel) << tunnel.error().report();
  }
  // Turned away as the computer side is told: SETTINGS, then a GOAWAY
  // with INADEQUATE_SECURITY and "computer not paired".
  void expect_refused(const Computer& c) {
    auto refusal = TunnelClient::refusal(sandbox.connect_tcp(28988), server_key(),
                                         c.keys.private_key);
    ASSERT_TRUE(refusal) << refusal.error().report();
    EXPECT_EQ(refusal->code, 0xcu);
    EXPECT_EQ(refusal->reason, "computer not paired");
  }
  std::vector<config::PairedComputer> listed() {
    auto list = config::parse_paired_computers(reply({"computers"}));
    EXPECT_TRUE(list) << list.error().report();
    return list ? *list : std::vector<config::PairedComputer>{};
  }
};

TEST_F(PairingTest, WithoutAListEveryComputerIsServed) {
  start();
  EXPECT_TRUE(sandbox.wait_for_text(
      kLog,
      "[WARN] no computer is paired yet: every computer is served until the first pairing\n"));
  expect_served(Computer{});
  expect_served(Computer{});
  EXPECT_EQ(reply({"computers"}), "[]");
  EXPECT_FALSE(sandbox.read_file(kComputers)) << "nothing is written while nobody pairs";
}

TEST_F(PairingTest, OnceAComputerIsPairedNoOtherGetsIn) {
  start();
  Computer laptop, stranger;
  pair(laptop);
  auto tunnel = served(laptop);
  ASSERT_TRUE(tunnel) << tunnel.error().report();
  EXPECT_TRUE(sandbox.wait_for_text(kLog, "[INFO] paired computer " + laptop.fingerprint() +
                                              " by qr from 127.0.0.1\n"));
  expect_refused(stranger);
  EXPECT_TRUE(sandbox.wait_for_text(kLog, "[WARN] refused computer " + stranger.fingerprint() +
                                              " from 127.0.0.1:"));
  // A fresh key per connection, as a client without a key of its own has.
  expect_refused(Computer{});
  // The paired one still gets in, on a second tunnel beside the first.
  expect_served(laptop);

  auto list = listed();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].key, laptop.keys.public_key);
  EXPECT_EQ(list[0].fingerprint, laptop.fingerprint());
  EXPECT_EQ(list[0].how, config::PairingKind::Qr);
  EXPECT_EQ(list[0].address, "127.0.0.1");
  struct stat st {};
  ASSERT_EQ(::stat(sandbox.host(kComputers).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(PairingTest, APairedComputerIsServedAfterARestart) {
  start();
  Computer laptop;
  pair(laptop);
  ASSERT_TRUE(served(laptop));
  restart();
  EXPECT_TRUE(sandbox.wait_for_text(kLog, "[INFO] 1 paired computers in computers.json\n"));
  expect_served(laptop);
  expect_refused(Computer{});
  // Key regeneration changes the daemon's identity, not the list.
  ASSERT_EQ(ctl({"regenerate-keys"}).status, 0);
  expect_served(laptop);
  EXPECT_EQ(listed().size(), 1u);
}

TEST_F(PairingTest, OnlyTheNewestSixteenCodesAreRemembered) {
  start();
  // A first computer closes the door.
  Computer first;
  pair(first);
  ASSERT_TRUE(served(first));
  std::vector<Computer> waiting(17);
  for (const auto& c : waiting) pair(c);
  expect_refused(waiting[0]);
  expect_served(waiting[1]);
  expect_served(waiting[16]);
}

TEST_F(PairingTest, TheConfigurationWindowAdmitsOneComputerAndCloses) {
  // "generate-config" needs a route to name the device's address.
  for (auto args : std::vector<std::vector<std::string>>{
           {"addr", "add", "10.9.8.7/32", "dev", "lo"},
           {"route", "add", "default", "dev", "lo", "src", "10.9.8.7"}}) {
    args.insert(args.begin(), "/sbin/ip");
    auto r = sandbox.run(args);
    ASSERT_EQ(r.status, 0) << r.err;
  }
  start();
  auto config = ctl({"generate-config"});
  ASSERT_EQ(config.status, 0) << config.err;
  EXPECT_TRUE(config.out.starts_with("ip = '10.9.8.7'\nport = 28988\n")) << config.out;
  Computer desk, next;
  auto tunnel = served(desk);
  ASSERT_TRUE(tunnel) << tunnel.error().report();
  EXPECT_TRUE(sandbox.wait_for_text(kLog, "[INFO] paired computer " + desk.fingerprint() +
                                              " by config from 127.0.0.1\n"));
  expect_refused(next);
  auto list = listed();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].how, config::PairingKind::Config);
}

TEST_F(PairingTest, ForgettingAComputerEndsItsOpenTunnel) {
  start();
  Computer laptop, desk;
  pair(laptop);
  pair(desk);
  auto laptop_tunnel = served(laptop);
  auto desk_tunnel = served(desk);
  ASSERT_TRUE(laptop_tunnel && desk_tunnel);
  EXPECT_EQ(reply({"forget-computer", laptop.fingerprint()}), "ok");
  EXPECT_FALSE((*laptop_tunnel)->request("GET", "/x")) << "its tunnel was ended";
  EXPECT_TRUE((*desk_tunnel)->request("GET", "/x"));
  expect_refused(laptop);
  // Forgotten for good.
  restart();
  expect_refused(laptop);
  expect_served(desk);

  // Twice: no reply, and the log says why.
  auto again = ctl({"forget-computer", laptop.fingerprint()});
  EXPECT_EQ(again.status, 1) << again.err;
  EXPECT_TRUE(sandbox.wait_for_text(
      kLog, "[WARN] failed to forget computer " + laptop.fingerprint() +
                ": no paired computer has the key or fingerprint " + laptop.fingerprint() + "\n"));
  EXPECT_TRUE(sandbox.wait_for_text(
      kLog, "[ERROR] processing IPC reply errored: failed to forget computer\n"));
  EXPECT_EQ(reply({"forget-computer", desk.key_text()}), "ok");
  EXPECT_EQ(reply({"computers"}), "[]");
  expect_refused(desk);
}

TEST_F(PairingTest, ABrokenListAdmitsNoOne) {
  Computer laptop;
  config::PairedComputer entry{laptop.keys.public_key, laptop.fingerprint(),
                               config::PairingKind::Qr, "2025-01-02T03:04:05Z", "127.0.0.1"};
  std::string text = config::paired_computers_json({entry});
  sandbox.write_file(kComputers, text.substr(0, text.size() - 3));
  start();
  EXPECT_TRUE(sandbox.wait_for_text(
      kLog,
      "[ERROR] failed to read computers.json, so no computer is served until one is paired "
      "again: "));
  expect_refused(laptop);
  expect_refused(Computer{});
  auto list = ctl({"computers"});
  EXPECT_EQ(list.status, 1);
  // A new pairing starts the list over and keeps the broken one aside.
  pair(laptop);
  expect_served(laptop);
  EXPECT_EQ(listed().size(), 1u);
  EXPECT_EQ(sandbox.read_file(kComputers + ".broken"), text.substr(0, text.size() - 3));
}

}  // namespace
}  // namespace tarn
