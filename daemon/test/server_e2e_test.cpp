// Connections to the real tarn_server: the tunnel, HTTP/2 on top, and how
// failures of either are reported.
#include "tarn/config/base64.hpp"
#include "tarn/testing/sandbox.hpp"
#include "tarn/testing/tunnel_client.hpp"
#include "tarn/tunnel/connect.hpp"

#include <gtest/gtest.h>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <future>

namespace tarn {
namespace {

using namespace std::chrono_literals;
using testing::Sandbox;

// Each test runs the real tarn_server in a Sandbox of its own and talks to it over TCP port 28988.
// The client first reads the server's public key from the key file, opens the encrypted tunnel
// with it, and then sends requests through. Failures on the server's side are checked through its
// log, which is polled because the lines appear some time after the client's action. The daemon
// has to be started first, since the key is read and the port reached only once it listens.
const std::string kStorage = "/var/mobile/Library/local.tarn.daemon";
const std::string kLog = kStorage + "/daemon.log";
const std::string kKey = kStorage + "/tarn.key";

struct ServerTest : ::testing::Test {
  Sandbox sandbox;
  // Refers to a process that `sandbox` keeps; null until start() has run.
  Sandbox::Process* daemon = nullptr;

  // Waiting for the log line keeps the first connection from racing the daemon's startup.
  void start() {
    daemon = &sandbox.spawn({testing::program_path("tarn_server")});
    ASSERT_TRUE(sandbox.wait_for_text(kLog, "listening on port 28988", 20s));
  }
  // Reads the file afresh on each call, so a call after a key change returns the new key. A
  // missing file or a broken key is not handled here; both optionals are dereferenced directly.
  std::vector<std::uint8_t> server_key() {
    auto p = nlohmann::json::parse(*sandbox.read_file(kKey))["p"].get<std::string>();
    return *config::Base64::decode(p);
  }
  // For connections expected to succeed: a failed handshake is recorded as a test failure and
  // gives null. Tests that expect a refusal call TunnelClient::open themselves.
  std::unique_ptr<testing::TunnelClient> connect(std::vector<std::uint8_t> key) {
    int fd = sandbox.connect_tcp(28988);
    EXPECT_GE(fd, 0);
    auto client = testing::TunnelClient::open(fd, std::move(key));
    EXPECT_TRUE(client) << client.error().report();
    return client ? std::move(client).value() : nullptr;
  }
};

TEST_F(ServerTest, TunnelClientGetsAnHttp2Answer) {
  start();
  auto client = connect(server_key());
  ASSERT_TRUE(client);
  auto reply = client->request("GET", "/no-such-mount/file");
  ASSERT_TRUE(reply) << reply.error().report();
  EXPECT_EQ(reply->status, 404);
  EXPECT_EQ(reply->body, "not found");
  EXPECT_TRUE(sandbox.wait_for_text(kLog, "[INFO] connection established by 127.0.0.1:"));
}

TEST_F(ServerTest, TwoClientsAtOnceAreBothServed) {
  start();
  auto a = connect(server_key());
  auto b = connect(server_key());
  ASSERT_TRUE(a && b);
  // Both requests run on threads of their own, so neither client waits for the other's answer
  // before sending.
  auto ra = std::async(std::launch::async, [&] { return a->request("GET", "/x"); });
  auto rb = std::async(std::launch::async, [&] { return b->request("GET", "/y"); });
  EXPECT_EQ(ra.get()->status, 404);
  EXPECT_EQ(rb.get()->status, 404);
}

TEST_F(ServerTest, WrongServerKeyFailsTheHandshake) {
  start();
  int fd = sandbox.connect_tcp(28988);
  auto key = server_key();
  // Flipping one bit keeps the length valid, so the key is refused in the handshake and not for
  // its size.
  key[0] ^= 1;
  auto client = testing::TunnelClient::open(fd, key);
  ASSERT_FALSE(client);
  EXPECT_TRUE(sandbox.wait_for_text(kLog, "failed to parse handshake message 0,2"));
  EXPECT_TRUE(sandbox.wait_for_text(kLog, "[ERROR] encrypted tunnel errored"));
}

TEST_F(ServerTest, Http1AfterTheHandshakeFailsTheConnectionTask) {
  start();
  rt::Runtime runtime(1, 1);
  int fd = sandbox.connect_tcp(28988);
  std::promise<Result<void>> done;
  rt::spawn(runtime.executor(), [&, key = server_key()]() -> Task<void> {
    asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
    socket.assign(asio::ip::tcp::v4(), fd);
    tunnel::TunnelOptions options;
    options.server_public_key = key;
    auto stream = co_await tunnel::open_tunnel(std::move(socket), options);
    if (!stream) {
      done.set_value(std::move(stream).error());
      co_return;
    }
    std::string request = "GET / HTTP/1.1\r\nHost: device\r\n\r\n";
    co_await asio::async_write(*stream, asio::buffer(request), asio::use_awaitable);
    co_await stream->async_flush(asio::use_awaitable);
    char buf[64];
    boost::system::error_code ec;
    co_await stream->async_read_some(asio::buffer(buf),
                                     asio::redirect_error(asio::use_awaitable, ec));
    done.set_value(ok());
  });
  auto opened = done.get_future().get();
  ASSERT_TRUE(opened) << opened.error().report();
  ASSERT_TRUE(sandbox.wait_for_text(kLog, "[ERROR] encrypted connection errored"));
  auto second_line = [](const std::string& log) {
    auto at = log.find("[ERROR] encrypted connection errored");
    return log.find("connection errored", at + 30) != std::string::npos;
  };
  auto log = sandbox.wait_for_content(kLog, second_line);
  EXPECT_TRUE(second_line(log)) << log;
}

// The daemon keeps running while tarnctl changes the keys, so the old key's refusal and the new
// key's success show that no restart is needed.
TEST_F(ServerTest, RegeneratedKeysTakeEffectForTheNextHandshake) {
  start();
  auto old_key = server_key();
  auto regenerated = sandbox.run({testing::program_path("tarnctl"), "regenerate-keys"});
  ASSERT_EQ(regenerated.status, 0) << regenerated.err;
  auto new_key = server_key();
  ASSERT_NE(new_key, old_key);
  EXPECT_EQ(config::Base64::encode(new_key) + "\n", regenerated.out);

  auto refused = testing::TunnelClient::open(sandbox.connect_tcp(28988), old_key);
  EXPECT_FALSE(refused);
  auto client = connect(new_key);
  ASSERT_TRUE(client);
  auto reply = client->request("GET", "/x");
  ASSERT_TRUE(reply) << reply.error().report();
  EXPECT_EQ(reply->status, 404);
}

TEST_F(ServerTest, APrivateKeyOfTheWrongLengthIsReplacedAtStartNotAtTheFirstConnection) {
  // A 16-byte private key: the responder could not use it, so the key store
  // treats the file as unusable and makes a new identity.
  const std::string bad =
      R"({"p":"AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE","s":"AgICAgICAgICAgICAgICAg"})";
  sandbox.write_file(kKey, bad);
  start();
  EXPECT_NE(*sandbox.read_file(kKey), bad);
  auto key = server_key();
  EXPECT_EQ(key.size(), 32u);
  auto client = connect(key);
  ASSERT_TRUE(client);
  auto reply = client->request("GET", "/x");
  ASSERT_TRUE(reply) << reply.error().report();
  EXPECT_EQ(reply->status, 404);
  EXPECT_TRUE(daemon->running()) << daemon->stderr_text();
}

}  // namespace
}  // namespace tarn
