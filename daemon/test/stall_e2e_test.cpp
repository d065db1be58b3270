// Uploads that stop sending, against the real tarn_server with its real
// deadline: they hold up no other request, and the daemon gives up on them
// after the stall deadline, letting go of what their handlers held.
#include "tarn/config/base64.hpp"
#include "tarn/http2/client.hpp"
#include "tarn/testing/sandbox.hpp"
#include "tarn/testing/tunnel_client.hpp"
#include "tarn/tunnel/connect.hpp"
#include "tarn/tunnel_http2/tunnel_http2.hpp"

#include <gtest/gtest.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

namespace tarn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::Sandbox;

const std::string kStorage = "/var/mobile/Library/local.tarn.daemon";
const std::string kLog = kStorage + "/daemon.log";
const std::string kDocs = "/var/mobile/Documents";

// A request body that never sends a byte.
class Silent final : public http::Body {
 public:
  Task<Result<std::size_t>> read(std::span<std::uint8_t>) override {
    asio::steady_timer forever(co_await asio::this_coro::executor, 1h);
    co_await forever.async_wait(asio::use_awaitable);
    co_return std::size_t{0};
  }
};

struct Outcome {
  std::string text;
  Clock::duration after{};
};

// What the uploads' tasks report, shared with them: they may outlive a
// test that failed early.
struct Outcomes {
  std::mutex mutex;
  std::vector<Outcome> list;
  std::size_t size() {
    std::lock_guard lock(mutex);
    return list.size();
  }
};

struct StalledUploads : ::testing::Test {
  Sandbox sandbox;
  rt::Runtime runtime{2, 1};
  std::vector<std::unique_ptr<http2::Client>> stalling;
  std::shared_ptr<Outcomes> outcomes = std::make_shared<Outcomes>();

  std::vector<std::uint8_t> server_key() {
    auto p = nlohmann::json::parse(*sandbox.read_file(kStorage + "/tarn.key"))["p"];
    return *config::Base64::decode(p.get<std::string>());
  }

  // A client of its own making: it never gives up on a stream itself, so
  // what ends the uploads is the daemon's deadline.
  std::unique_ptr<http2::Client> open_client() {
    std::promise<Result<tunnel::EncryptedTcpStream>> opened;
    rt::spawn(runtime.executor(),
              [&, fd = sandbox.connect_tcp(28988), key = server_key()]() -> Task<void> {
                asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
                socket.assign(asio::ip::tcp::v4(), fd);
                tunnel::TunnelOptions options;
                options.server_public_key = key;
                opened.set_value(co_await tunnel::open_tunnel(std::move(socket), options));
              });
    auto stream = opened.get_future().get();
    EXPECT_TRUE(stream) << stream.error().report();
    if (!stream) return nullptr;
    http2::Settings settings;
    settings.stall_timeout = 0ms;
    return std::make_unique<http2::Client>(runtime.executor(),
                                           tunnel_http2::byte_stream(std::move(stream).value()),
                                           tunnel_http2::settings(settings));
  }

  std::size_t entries_in_docs() {
    auto docs = sandbox.host(kDocs);
    return std::size_t(std::distance(fs::directory_iterator(docs), fs::directory_iterator()));
  }
};

TEST_F(StalledUploads, ThirtyTwoHoldNothingUpAndAreResetAfterTheDeadline) {
  constexpr int kUploads = 32;
  sandbox.write_file(kDocs + "/note.txt", "a note");
  sandbox.write_file(kStorage + "/mounts.json", R"({"Docs": {"preset": "documents"}})");
  auto& daemon = sandbox.spawn({testing::program_path("tarn_server")});
  ASSERT_TRUE(sandbox.wait_for_text(kLog, "listening on port 28988", 20s));

  // Over two connections: one connection holds at most a share of the
  // daemon's stream places (16).
  for (int c = 0; c < 2; ++c) {
    stalling.push_back(open_client());
    ASSERT_TRUE(stalling.back());
  }
  auto started = Clock::now();
  for (int i = 0; i < kUploads; ++i) {
    http::Request put;
    put.method = "PUT";
    put.scheme = "http";
    put.authority = "device";
    put.target = "/Docs/stalled-" + std::to_string(i) + ".bin";
    put.body = std::make_unique<Silent>();
    rt::spawn(runtime.executor(),
              [outcomes = outcomes, started,
               reply = stalling[i % 2]->request(std::move(put))]() mutable -> Task<void> {
                auto r = co_await std::move(reply);
                std::lock_guard lock(outcomes->mutex);
                outcomes->list.push_back(
                    {r ? "status " + std::to_string(r->status) : r.error().to_string(),
                     Clock::now() - started});
              });
  }
  // Every handler has its file open and waits for the body.
  for (int i = 0; i < 2000 && entries_in_docs() < 1 + kUploads; ++i)
    std::this_thread::sleep_for(10ms);
  ASSERT_EQ(entries_in_docs(), 1u + kUploads);

  // Meanwhile the mount answers at once, on another connection, uploads
  // included.
  auto other = testing::TunnelClient::open(sandbox.connect_tcp(28988), server_key());
  ASSERT_TRUE(other) << other.error().report();
  auto served = std::async(std::launch::async, [&] {
    std::string seen;
    auto get = (*other)->request("GET", "/Docs/note.txt");
    seen += get ? std::to_string(get->status) + " " + get->body : get.error().to_string();
    auto put = (*other)->request("PUT", "/Docs/quick.txt", {}, "quick");
    seen += put ? " / " + std::to_string(put->status) : " / " + put.error().to_string();
    http::Headers depth;
    depth.add("Depth", "1");
    auto list = (*other)->request("PROPFIND", "/Docs/", depth);
    seen += list ? " / " + std::to_string(list->status) : " / " + list.error().to_string();
    return seen;
  });
  ASSERT_EQ(served.wait_for(20s), std::future_status::ready)
      << "the stalled uploads held the mount";
  EXPECT_EQ(served.get(), "200 a note / 201 / 207");
  EXPECT_LT(Clock::now() - started, 50s);

  // The daemon gives up on each after its 60 s deadline, and no sooner.
  for (int i = 0; i < 1500 && outcomes->size() < kUploads; ++i) std::this_thread::sleep_for(100ms);
  ASSERT_EQ(outcomes->size(), std::size_t(kUploads));
  for (const auto& o : outcomes->list) {
    EXPECT_EQ(o.text, "stream reset by peer with CANCEL");
    EXPECT_GE(o.after, 60s);
    EXPECT_LT(o.after, 110s);
  }
  // Their handlers let go of their staged files; the connection itself
  // lives on.
  for (int i = 0; i < 500 && entries_in_docs() > 2; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(entries_in_docs(), 2u);  // note.txt and quick.txt
  EXPECT_EQ(sandbox.read_file(kDocs + "/quick.txt"), "quick");
  auto again = (*other)->request("GET", "/Docs/quick.txt");
  ASSERT_TRUE(again) << again.error().report();
  EXPECT_EQ(again->status, 200);
  EXPECT_TRUE(daemon.running());
}

}  // namespace
}  // namespace tarn
