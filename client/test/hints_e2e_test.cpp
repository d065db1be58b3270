// What tarn tells a person who stumbles, against the real daemon in the
// sandbox: USB without a multiplexer, a mistyped option, a device whose key
// changed, a pairing whose output goes nowhere or to a small window, and
// the lines that tell each kind of client where the files are.
#include "e2e_fixture.hpp"
#include "tarn/testing/sandbox.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>

namespace tarn {
namespace {

using namespace std::chrono_literals;
using namespace client_e2e;

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST_F(ClientE2e, UsbWithoutAMultiplexerSaysWhyAndWhatToDo) {
  import("phone", std::string(43, 'A'));
  struct Case {
    std::string socket, cause;
  };
  // A stale socket file: there, but nobody serves it.
  int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un sun{};
  sun.sun_family = AF_UNIX;
  auto stale_path = sandbox.host("/tmp/stale.sock").string();
  ASSERT_LT(stale_path.size(), sizeof sun.sun_path);
  std::strcpy(sun.sun_path, stale_path.c_str());
  ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&sun), sizeof sun), 0)
      << std::strerror(errno);
  ::close(stale);
  for (const auto& c : std::vector<Case>{{"/tmp/no-such-socket", "No such file or directory"},
                                         {"/tmp/stale.sock", "Connection refused"}}) {
    ::setenv("USBMUXD_SOCKET_ADDRESS", ("UNIX:" + c.socket).c_str(), 1);
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"connect", "phone", "--usb", "--no-wait"}, {"ls", "--usb"}}) {
      auto out = tarn(args);
      EXPECT_EQ(out.status, 1) << args[0];
      EXPECT_NE(out.err.find("cannot reach the USB multiplexer (usbmuxd) at " + c.socket + "\n"),
                std::string::npos)
          << out.err;
      EXPECT_NE(out.err.find("caused by: " + c.cause), std::string::npos) << out.err;
      EXPECT_NE(out.err.find("sudo apt install"), std::string::npos) << out.err;
      EXPECT_EQ(out.err.find("not permitted"), std::string::npos) << out.err;
    }
  }
  // Waiting for it says once what would end the wait.
  ::setenv("USBMUXD_SOCKET_ADDRESS", "UNIX:/tmp/no-such-socket", 1);
  auto& waiting = sandbox.spawn({testing::program_path("tarn"), "connect", "phone", "--usb"});
  ASSERT_TRUE(wait_for_error_text(waiting, "Waiting for it")) << waiting.stderr_text();
  ASSERT_TRUE(wait_for_error_text(waiting, "sudo systemctl start usbmuxd"))
      << waiting.stderr_text();
  waiting.kill(SIGINT);
  EXPECT_EQ(waiting.wait(10s), 130);
  ::unsetenv("USBMUXD_SOCKET_ADDRESS");
}

TEST_F(ClientE2e, UsageErrorsPointAtTheHelpOfTheCommandMeant) {
  auto bogus = tarn({"connect", "--bogus"});
  EXPECT_EQ(bogus.status, 2);
  EXPECT_NE(bogus.err.find("unknown option '--bogus' for 'tarn connect'"), std::string::npos)
      << bogus.err;
  EXPECT_NE(bogus.err.find("See 'tarn help connect'."), std::string::npos) << bogus.err;
  auto unknown = tarn({"conect"});
  EXPECT_NE(unknown.err.find("See 'tarn help'."), std::string::npos) << unknown.err;
  // Nothing paired: what to do, once.
  for (const auto& args :
       std::vector<std::vector<std::string>>{{"connect"}, {"pull", "/Files/a", "."}}) {
    auto none = tarn(args);
    EXPECT_EQ(none.status, 1) << args[0];
    EXPECT_EQ(count(none.err, "tarn pair"), 1u) << none.err;
  }
}

TEST_F(ClientE2e, TheGatewayTellsOfAKeyThatChangedAndWhatToDo) {
  files_mount({{"a.txt", "a"}});
  start_daemon();
  import("phone", daemon_key());
  std::uint16_t port = 0;
  auto& gateway = connect("phone", port);
  ASSERT_NE(port, 0);
  // Where every kind of client finds the files.
  auto lines = gateway.stdout_text();
  auto url = "http://127.0.0.1:" + std::to_string(port) + "/";
  for (const auto& said : {"dav://127.0.0.1:" + std::to_string(port) + "/",
                           "webdav://127.0.0.1:" + std::to_string(port) + "/",
                           "--webdav-url " + url + " --webdav-vendor owncloud",
                           "sudo mkdir -p /mnt/phone && sudo mount -t davfs " + url + " /mnt/phone",
                           std::string("a user name and a password: press Enter at both")}) {
    EXPECT_NE(lines.find(said), std::string::npos) << said << "\n" << lines;
  }
  EXPECT_EQ(request(port, "GET", "/Files/a.txt").status, 200);

  // The device is set up again: a new key, which this computer does not
  // know.
  ASSERT_EQ(sandbox.run({testing::program_path("tarnctl"), "regenerate-keys"}).status, 0);
  daemon->kill(SIGKILL);
  ASSERT_TRUE(daemon->wait(10s));
  std::filesystem::remove(sandbox.host(kLog));
  start_daemon();
  ASSERT_TRUE(wait_for_error_text(gateway, "tarn pair --name phone")) << gateway.stderr_text();
  auto page = request(port, "GET", "/Files/", "Accept: text/html\r\n");
  EXPECT_EQ(page.status, 502) << page.head;
  EXPECT_NE(page.body.find("<!DOCTYPE html>"), std::string::npos) << page.body;
  EXPECT_NE(page.body.find("key is not the one this computer paired with"), std::string::npos)
      << page.body;
  EXPECT_NE(page.body.find("tarn pair --name phone"), std::string::npos) << page.body;
  EXPECT_EQ(page.body.find("did not answer"), std::string::npos) << page.body;
  auto text = request(port, "GET", "/Files/a.txt");
  EXPECT_EQ(text.status, 502);
  EXPECT_NE(text.body.find("key is not the one this computer paired with"), std::string::npos)
      << text.body;
}

TEST_F(ClientE2e, PairingEndsAtItsDeadlineWhateverBecomesOfItsOutput) {
  for (const std::string redirect : {"", "2>&1"}) {
    auto start = std::chrono::steady_clock::now();
    auto out = sandbox.run({"bash", "-c",
                            testing::program_path("tarn") +
                                " pair --timeout 2 --address 127.0.0.1 " + redirect +
                                " | head -3 >/dev/null; echo ${PIPESTATUS[0]}"},
                           30s);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 15s) << redirect;
    EXPECT_EQ(out.out, "1\n") << redirect << ": " << out.err;  // timed out, as it says
  }
}

TEST_F(ClientE2e, APairingWindowTooSmallForTheCodeSaysSo) {
  start_daemon();
  auto tmux = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"tmux", "-S", "/tmp/tmux.sock"});
    return sandbox.run(args, 20s);
  };
  ASSERT_EQ(tmux({"new-session", "-d", "-s", "t", "-x", "60", "-y", "20",
                  testing::program_path("tarn") + " pair --address 127.0.0.1 --timeout 30"})
                .status,
            0);
  std::string screen;
  auto end = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < end) {
    screen = tmux({"capture-pane", "-p", "-t", "t"}).out;
    if (screen.find("Waiting for the device") != std::string::npos) break;
    std::this_thread::sleep_for(100ms);
  }
  (void)tmux({"kill-server"});
  // The note stays in sight, under the code's text, above the countdown.
  EXPECT_NE(screen.find("This window (60x20) is too small for the whole code"), std::string::npos)
      << screen;
  EXPECT_NE(screen.find("enlarge it"), std::string::npos) << screen;
}

}  // namespace
}  // namespace tarn
