// An upload's window grows while its reader keeps up and the client uses
// the window, as far as the stream budget's extra window allows; the
// connection's window grows with it; what a reader that then stops lets
// pile up stays within the grown window.
#include "support.hpp"

#include <gtest/gtest.h>

namespace tarn::http2::testing {
namespace {

constexpr std::uint32_t kWindow = 64 * 1024;
constexpr std::uint32_t kMost = 512 * 1024;

struct Case {
  const char* name;
  std::size_t extra_window;  // what the budget may grant in all
  std::size_t grown;         // what the upload is granted
};

// Doubling from 64 KiB: 128, 256, 512 KiB, after 64, 128 and 256 KiB
// received. With 100 KiB to grant, the first step (64 KiB) fits and the 36
// KiB left are less than a step.
const Case kCases[] = {
    {"UpToTheMost", 1 << 20, kMost - kWindow},
    {"AsFarAsTheBudgetGoes", 100 * 1024, 64 * 1024},
};

class WindowGrowthTest : public ::testing::TestWithParam<std::tuple<Transport, Case>> {
 protected:
  WindowGrowthTest() {
    loop.server_settings.stream_window = kWindow;
    loop.server_settings.stream_window_most = kMost;
    // As small as a stream's first window: a grown window is usable only
    // if the connection's grows too.
    loop.server_settings.connection_window = kWindow;
    loop.server_settings.stream_budget = &budget;
  }
  ~WindowGrowthTest() override {
    gate->open();
    handler->credit = kEndless / 2;
  }

  const Case& c() const { return std::get<1>(GetParam()); }

  // Outlives the connections that take from it.
  StreamBudget budget{8, SIZE_MAX, 0, std::get<1>(GetParam()).extra_window};
  rt::Runtime runtime{2, 2};
  Loopback loop{runtime, std::get<0>(GetParam())};
  std::shared_ptr<TestHandler> handler = std::make_shared<TestHandler>();
  std::shared_ptr<Gate> gate = std::make_shared<Gate>();
};

TEST_P(WindowGrowthTest, AReaderThatKeepsUpGrowsTheWindowWithinTheBudget) {
  Client client = loop.client(handler);
  // The client sends slower than the handler reads, so that every read
  // waits for bytes; then it sends nothing until the gate opens.
  const std::uint64_t slow = 512 * 1024, size = 2 << 20;
  auto stats = std::make_shared<BodyStats>();
  auto body = std::make_unique<SlowBody>(
      SlowBody::Plan{.size = size, .chunk = 16 * 1024, .pause = 2ms, .hang_at = slow}, gate, stats);
  // A read may give less than the handler asks for: the credit beyond
  // `slow` keeps it reading to the hang.
  handler->credit = slow + 16 * 1024;
  auto head = std::make_shared<std::promise<Result<http::Response>>>();
  rt::spawn(runtime.executor(), [&client, head, body = std::move(body)]() mutable -> Task<void> {
    head->set_value(co_await client.request(make_request("PUT", "/trickle", std::move(body))));
  });
  ASSERT_TRUE(eventually([&] { return handler->consumed >= slow; }));
  EXPECT_TRUE(eventually([&] { return budget.window_in_use() == c().grown; }))
      << budget.window_in_use();

  // The handler soon reads no more: the client may fill the grown window
  // and its own ring of read-ahead, not more. Of the window, less than
  // half can wait for a WINDOW_UPDATE for bytes already read; the rest
  // fills, which at the most is more than a window that did not grow lets
  // through together with the ring.
  gate->open();
  std::uint64_t ahead = settled(stats->pulled) - handler->consumed;
  const std::uint64_t window = kWindow + c().grown;
  EXPECT_LE(ahead, window + loop.client_settings.body_buffer);
  EXPECT_GE(ahead, window / 2);
  EXPECT_EQ(budget.window_in_use(), c().grown);

  handler->credit = kEndless / 2;
  auto response = head->get_future().get();
  ASSERT_TRUE(response) << response.error().to_string();
  auto text = run(runtime, http::read_to_string(*response->body, 1 << 20));
  EXPECT_EQ(text ? *text : text.error().to_string(), "read " + std::to_string(size));
  // The grant goes back with the stream.
  EXPECT_TRUE(eventually([&] { return budget.window_in_use() == 0; })) << budget.window_in_use();
}

TEST_P(WindowGrowthTest, ABodyShorterThanItsWindowTakesNothing) {
  Client client = loop.client(handler);
  // The reader waits for the last byte of a body that never comes, as a
  // request body that stops short does.
  const std::uint64_t size = 40 * 1024;
  auto body = std::make_unique<SlowBody>(
      SlowBody::Plan{.size = size, .chunk = 16 * 1024, .pause = 2ms, .hang_at = size - 1}, gate);
  handler->credit = kEndless / 2;
  auto head = std::make_shared<std::promise<Result<http::Response>>>();
  rt::spawn(runtime.executor(), [&client, head, body = std::move(body)]() mutable -> Task<void> {
    head->set_value(co_await client.request(make_request("PUT", "/trickle", std::move(body))));
  });
  ASSERT_TRUE(eventually([&] { return handler->consumed == size - 1; }));
  std::this_thread::sleep_for(50ms);  // the reader waits
  EXPECT_EQ(budget.window_in_use(), 0u);
  gate->open();
  auto response = head->get_future().get();
  ASSERT_TRUE(response) << response.error().to_string();
  auto text = run(runtime, http::read_to_string(*response->body, 1 << 20));
  EXPECT_EQ(text ? *text : text.error().to_string(), "read " + std::to_string(size));
}

INSTANTIATE_TEST_SUITE_P(Windows, WindowGrowthTest,
                         ::testing::Combine(::testing::Values(Transport::Tcp, Transport::Tunnel),
                                            ::testing::ValuesIn(kCases)),
                         [](const ::testing::TestParamInfo<std::tuple<Transport, Case>>& info) {
                           return std::string(std::get<0>(info.param) == Transport::Tcp
                                                  ? "Tcp"
                                                  : "Tunnel") +
                                  std::get<1>(info.param).name;
                         });

}  // namespace
}  // namespace tarn::http2::testing
