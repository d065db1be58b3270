// Only paired computers get in, as tarn sees it with the real daemon: a
// computer never paired is told so and how to pair, one paired by QR code
// or by the configuration window is served across restarts, and one the
// device forgets while connected hears it from its gateway.
#include "e2e_fixture.hpp"
#include "tarn/testing/sandbox.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <regex>

namespace tarn {
namespace {

using namespace std::chrono_literals;
using testing::Sandbox;
using namespace client_e2e;

// Another user's (or another computer's) tarn: a profile folder, and so an
// identity, of its own.
const std::string kOtherComputer = "/tmp/other-computer";
const std::string kThirdComputer = "/tmp/third-computer";

struct TrustE2e : ClientE2e {
  // tarn pair, the companion app's scan stood in for by tarnctl; its
  // standard output.
  std::string pair_by_qr(const std::string& name) {
    auto& pair = sandbox.spawn({testing::program_path("tarn"), "pair", "--address", "127.0.0.1",
                                "--timeout", "30", "--name", name});
    auto code = wait_for_output(pair, R"((TA42~[A-Za-z0-9_-]+))");
    EXPECT_FALSE(code.empty()) << pair.stderr_text();
    auto handed = sandbox.run({testing::program_path("tarnctl"), "pair", code});
    EXPECT_EQ(handed.status, 0) << handed.err;
    EXPECT_EQ(pair.wait(30s), 0) << pair.stderr_text();
    return pair.stdout_text();
  }
  static void as_computer(const std::string& config_home) {
    ::setenv("XDG_CONFIG_HOME", config_home.c_str(), 1);
  }
  // This computer's key as `tarn status` shows it, and the rest of what it
  // says.
  std::pair<std::string, std::string> status() {
    auto out = tarn({"status"});
    EXPECT_EQ(out.status, 0) << out.err;
    std::smatch m;
    std::regex re(R"(This computer's key: (SHA256:[A-Za-z0-9_-]{16}) )");
    EXPECT_TRUE(std::regex_search(out.out, m, re)) << out.out;
    return {m.size() > 1 ? m[1].str() : std::string(), out.out};
  }
  // The status row of device `name`.
  static std::string row(const std::string& status_out, const std::string& name) {
    std::regex re("\n(" + name + " [^\n]*)");
    std::smatch m;
    return std::regex_search(status_out, m, re) ? m[1].str() : std::string();
  }
  int count_in_log(const std::string& text) {
    auto log = sandbox.read_file(kLog).value_or("");
    int n = 0;
    for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }
};

TEST_F(TrustE2e, AComputerNeverPairedIsRefusedAndToldHowToPair) {
  start_daemon();
  auto paired = pair_by_qr("phone");  // the device now lets in paired computers only
  EXPECT_NE(paired.find("phone accepts this computer"), std::string::npos) << paired;

  as_computer(kOtherComputer);
  import("phone", daemon_key());
  auto start = std::chrono::steady_clock::now();
  auto out = tarn({"connect", "phone", "--listen", "127.0.0.1:0"});
  EXPECT_EQ(out.status, 1) << out.err;
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s) << "it kept trying";
  EXPECT_NE(out.err.find("tarn: this computer is not paired with phone at 127.0.0.1:28988"),
            std::string::npos)
      << out.err;
  EXPECT_NE(out.err.find("computer not paired"), std::string::npos) << out.err;
  EXPECT_NE(out.err.find("tarn pair --name phone"), std::string::npos) << out.err;
  EXPECT_NE(out.err.find("generate-config"), std::string::npos) << out.err;
  EXPECT_EQ(out.err.find("Connected"), std::string::npos) << out.err;
  EXPECT_EQ(out.err.find("did not answer"), std::string::npos) << out.err;

  // Asked once, not again and again.
  auto [key, said] = status();
  ASSERT_FALSE(key.empty());
  EXPECT_NE(row(said, "phone").find("no: not paired"), std::string::npos) << said;
  // The one tunnel of connect and the one of status.
  EXPECT_EQ(count_in_log("refused computer " + key + " from 127.0.0.1:"), 2)
      << *sandbox.read_file(kLog);

  as_computer(kConfigHome);
  auto [own, mine] = status();
  EXPECT_NE(own, key);
  EXPECT_NE(row(mine, "phone").find("yes"), std::string::npos) << mine;
}

TEST_F(TrustE2e, AComputerPairedByQrCodeIsServedAcrossRestarts) {
  start_daemon();
  auto paired = pair_by_qr("phone");
  auto [key, said] = status();
  ASSERT_FALSE(key.empty());
  // The same key as the device names in its log, for a person to match.
  EXPECT_NE(paired.find("phone accepts this computer (its key " + key + ")"), std::string::npos)
      << paired;
  EXPECT_TRUE(sandbox.wait_for_text(kLog, "paired computer " + key + " by qr from 127.0.0.1"))
      << *sandbox.read_file(kLog);
  EXPECT_NE(row(said, "phone").find("yes"), std::string::npos) << said;
  auto identity = sandbox.read_file(kProfiles + "/identity.key");
  ASSERT_TRUE(identity);

  std::uint16_t port = 0;
  auto& gateway = connect("phone", port);
  ASSERT_NE(port, 0) << gateway.stderr_text();
  EXPECT_EQ(request(port, "GET", "/x").status, 404);

  // The daemon starts again: the computer is still paired.
  daemon->kill(SIGKILL);
  ASSERT_TRUE(daemon->wait(10s));
  std::filesystem::remove(sandbox.host(kLog));
  start_daemon();
  ASSERT_TRUE(wait_for_error_text(gateway, "Reconnected to phone", 30s)) << gateway.stderr_text();
  EXPECT_EQ(request(port, "GET", "/x").status, 404);

  // And tarn starts again, with the same key.
  gateway.kill(SIGINT);
  EXPECT_EQ(gateway.wait(10s), 130);
  auto& again = connect("phone", port);
  ASSERT_NE(port, 0) << again.stderr_text();
  EXPECT_EQ(request(port, "GET", "/x").status, 404);
  EXPECT_EQ(sandbox.read_file(kProfiles + "/identity.key"), identity);
  EXPECT_EQ(count_in_log("refused computer"), 0) << *sandbox.read_file(kLog);
}

TEST_F(TrustE2e, AnImportedConfigurationPairsWithinTheWindowItOpened) {
  // "generate-config" names the device's address by its route out.
  for (auto args : std::vector<std::vector<std::string>>{
           {"addr", "add", "10.9.8.7/32", "dev", "lo"},
           {"route", "add", "default", "dev", "lo", "src", "10.9.8.7"}}) {
    args.insert(args.begin(), "/sbin/ip");
    auto r = sandbox.run(args);
    ASSERT_EQ(r.status, 0) << r.err;
  }
  start_daemon();
  pair_by_qr("phone");  // a first computer closes the open door

  as_computer(kOtherComputer);
  auto config = sandbox.run({testing::program_path("tarnctl"), "generate-config"});
  ASSERT_EQ(config.status, 0) << config.err;
  auto imported = tarn({"import", "-", "--name", "phone"}, config.out);
  ASSERT_EQ(imported.status, 0) << imported.err;
  std::uint16_t port = 0;
  auto& gateway = connect("phone", port);
  ASSERT_NE(port, 0) << gateway.stderr_text();
  EXPECT_EQ(request(port, "GET", "/x").status, 404);
  auto [key, said] = status();
  EXPECT_TRUE(sandbox.wait_for_text(kLog, "paired computer " + key + " by config from 10.9.8.7"))
      << *sandbox.read_file(kLog);
  gateway.kill(SIGINT);
  EXPECT_EQ(gateway.wait(10s), 130);

  // The window let one computer in and closed.
  as_computer(kThirdComputer);
  ASSERT_EQ(tarn({"import", "-", "--name", "phone"}, config.out).status, 0);
  auto late = tarn({"connect", "phone", "--listen", "127.0.0.1:0"});
  EXPECT_EQ(late.status, 1) << late.err;
  EXPECT_NE(late.err.find("this computer is not paired with phone"), std::string::npos) << late.err;
}

TEST_F(TrustE2e, AComputerForgottenWhileConnectedHearsItFromItsGateway) {
  start_daemon();
  pair_by_qr("phone");
  auto [key, said] = status();
  std::uint16_t port = 0;
  auto& gateway = connect("phone", port);
  ASSERT_NE(port, 0) << gateway.stderr_text();
  EXPECT_EQ(request(port, "GET", "/x").status, 404);

  auto forgot = sandbox.run({testing::program_path("tarnctl"), "forget-computer", key});
  ASSERT_EQ(forgot.status, 0) << forgot.err;
  ASSERT_TRUE(
      wait_for_error_text(gateway, "Still no connection: this computer is not paired with phone"))
      << gateway.stderr_text();
  EXPECT_TRUE(gateway.running());

  // Requests are told why, a page for a browser and text for the rest.
  auto plain = request(port, "GET", "/x");
  EXPECT_EQ(plain.status, 403) << plain.head;
  EXPECT_NE(plain.body.find("the device does not accept this computer"), std::string::npos)
      << plain.body;
  EXPECT_NE(plain.body.find("tarn pair --name phone"), std::string::npos) << plain.body;
  auto page = request(port, "GET", "/", "Accept: text/html\r\n");
  EXPECT_EQ(page.status, 403) << page.head;
  EXPECT_NE(page.head.find("Content-Type: text/html"), std::string::npos) << page.head;
  EXPECT_NE(page.body.find("<h1>tarn: the device does not accept this computer"), std::string::npos)
      << page.body;
  auto [same, now] = status();
  EXPECT_NE(row(now, "phone").find("no: not paired"), std::string::npos) << now;

  // Said once while the reason stays the same.
  std::this_thread::sleep_for(3s);
  auto err = gateway.stderr_text();
  EXPECT_EQ(err.find("Still no connection"), err.rfind("Still no connection")) << err;
}

}  // namespace
}  // namespace tarn
