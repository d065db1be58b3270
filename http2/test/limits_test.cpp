// What a peer can make a server hold, and for how long: a stream that makes
// no progress is reset after its deadline and its handler told; the streams
// open at once are bounded by a budget shared across connections, beyond
// which new streams are refused.
#include "support.hpp"
#include "tarn/base/platform/tcp.hpp"

#include <gtest/gtest.h>

namespace tarn::http2::testing {
namespace {

using Clock = std::chrono::steady_clock;
constexpr int kHeaders = 1;
constexpr int kCancel = 8;  // RST_STREAM error code CANCEL

class LimitsTest : public ::testing::TestWithParam<Transport> {
 protected:
  LimitsTest() {
    loop.server_settings.stall_timeout = 500ms;
    loop.client_settings.stall_timeout = 0ms;
  }

  ~LimitsTest() override {
    gate->open();
    handler->stuck_gate->open();
    handler->ignore_gate.open();
    handler->released = true;
  }

  // A connection whose server end is spied on.
  Client connect(std::future<Result<void>>* outcome = nullptr,
                 platform::SocketHandle* fd = nullptr) {
    auto ends = loop.pair();
    auto f = loop.serve(std::make_unique<FrameSpy>(std::move(ends.server), frames), ends.peer,
                        handler);
    if (outcome) *outcome = std::move(f);
    if (fd) *fd = ends.client_fd;
    return Client(loop.executor(), std::move(ends.client), loop.client_settings);
  }

  using Head = std::shared_ptr<std::promise<Result<http::Response>>>;
  Head start(Client& client, http::Request request) {
    auto out = std::make_shared<std::promise<Result<http::Response>>>();
    rt::spawn(runtime.executor(),
              [&client, out, request = std::move(request)]() mutable -> Task<void> {
                out->set_value(co_await client.request(std::move(request)));
              });
    return out;
  }

  // The status and body text of a response, or the error.
  std::string text_of(Result<http::Response> response) {
    if (!response) return response.error().to_string();
    auto text = run(runtime, http::read_to_string(*response->body, 1 << 20));
    return std::to_string(response->status) + " " + (text ? *text : text.error().to_string());
  }

  // Budgets outlive the connections that take places from them.
  StreamBudget two{2};
  StreamBudget three{3};
  // Four places, at most two per connection, the last kept for a
  // connection that holds none.
  StreamBudget four{4, 2, 1};
  rt::Runtime runtime{2, 2};
  Loopback loop{runtime, GetParam()};
  std::shared_ptr<TestHandler> handler = std::make_shared<TestHandler>();
  std::shared_ptr<FrameLog> frames = std::make_shared<FrameLog>();
  std::shared_ptr<Gate> gate = std::make_shared<Gate>();
};

TEST_P(LimitsTest, AnUploadThatStopsSendingIsResetAndItsHandlerTold) {
  Client client = connect();
  auto started = Clock::now();
  auto response = run(
      runtime,
      client.request(make_request(
          "PUT", "/check",
          std::make_unique<SlowBody>(SlowBody::Plan{.size = 100000, .hang_at = 1000}, gate))));
  auto took = Clock::now() - started;
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().to_string(), "stream reset by peer with CANCEL");
  EXPECT_GE(took, 500ms);
  EXPECT_LT(took, 5s);
  ASSERT_TRUE(eventually([&] { return handler->finished > 0; }));
  EXPECT_EQ(handler->last_error(), "stream made no progress for 500 ms");
  EXPECT_EQ(frames->rst_codes_sent[kCancel], 1);
  // Only the stream was given up.
  EXPECT_TRUE(text_of(run(runtime, client.request(make_request("GET", "/hello"))))
                  .starts_with("200 hello"));
}

TEST_P(LimitsTest, ADownloadNobodyReadsIsResetAndItsBodyLetGo) {
  Client client = connect();
  auto response = run(runtime, client.request(make_request("GET", "/endless")));
  ASSERT_TRUE(response) << response.error().to_string();
  // The reader never opens the window again: the server gives up on the
  // stream and drops the body (a file, for a real handler).
  ASSERT_TRUE(eventually([&] { return frames->rst_codes_sent[kCancel] == 1; }));
  ASSERT_TRUE(eventually([&] { return handler->download->live == 0; }));
  auto rest = run(runtime, drain(*response->body));
  ASSERT_FALSE(rest);
  EXPECT_EQ(rest.error().to_string(), "stream reset by peer with CANCEL");
}

TEST_P(LimitsTest, AResponseBodyThatProducesNothingIsReset) {
  Client client = connect();
  auto response = run(runtime, client.request(make_request("GET", "/stuck")));
  ASSERT_TRUE(response) << response.error().to_string();
  std::vector<std::uint8_t> buf(4096);
  std::uint64_t seen = 0;
  Result<std::size_t> n = std::size_t{1};
  while (n && *n > 0) {
    n = run(runtime, response->body->read(buf));
    if (n) seen += *n;
  }
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().to_string(), "stream reset by peer with CANCEL");
  EXPECT_EQ(seen, 1000u);
  // The body is let go as soon as its read comes back.
  EXPECT_EQ(handler->download->live, 1);
  handler->stuck_gate->open();
  EXPECT_TRUE(eventually([&] { return handler->download->live == 0; }));
}

TEST_P(LimitsTest, AClientResetsADownloadThatStalls) {
  loop.server_settings.stall_timeout = 0ms;
  loop.client_settings.stall_timeout = 500ms;
  Client client = connect();
  auto response = run(runtime, client.request(make_request("GET", "/stuck")));
  ASSERT_TRUE(response) << response.error().to_string();
  auto got = run(runtime, drain(*response->body));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), ErrorKind::TimedOut);
  EXPECT_EQ(got.error().to_string(), "stream made no progress for 500 ms");
  EXPECT_TRUE(eventually([&] { return frames->received[3] == 1; }));  // its RST_STREAM
}

// Streams that take longer than the deadline but keep moving, or wait on
// their handler rather than on the peer, are not reset.
TEST_P(LimitsTest, SlowButMovingStreamsAreNotReset) {
  // Pauses of tens of milliseconds against a deadline that leaves a loaded
  // machine (or ThreadSanitizer's slowness) room; the upload still takes
  // twice the deadline.
  loop.server_settings.stall_timeout = 1500ms;
  Client client = connect();
  auto trickle = start(
      client, make_request("PUT", "/check",
                           std::make_unique<SlowBody>(SlowBody::Plan{
                               .size = 60000, .chunk = 1000, .pause = 50ms, .hang_at = {}})));
  auto ignored = start(client,
                       make_request("PUT", "/ignore", std::make_unique<PatternBody>(1 << 20)));
  auto waiting = start(client, make_request("GET", "/wait"));
  auto download = run(runtime, client.request(make_request("GET", "/pattern/1000000")));
  ASSERT_TRUE(download) << download.error().to_string();
  // Read slowly, a little at a time.
  std::vector<std::uint8_t> buf(65536);
  PatternChecker checker;
  for (;;) {
    auto n = run(runtime, download->body->read(buf));
    ASSERT_TRUE(n) << n.error().to_string();
    if (*n == 0) break;
    checker.feed(std::span(buf).first(*n));
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(checker.seen(), 1000000u);
  EXPECT_FALSE(checker.mismatch());
  handler->ignore_gate.open();
  handler->released = true;
  EXPECT_EQ(text_of(trickle->get_future().get()), "200 ok 60000");
  EXPECT_EQ(text_of(ignored->get_future().get()), "200 ignored");
  EXPECT_EQ(text_of(waiting->get_future().get()), "200 released");
  EXPECT_EQ(frames->rst_codes_sent[kCancel], 0) << "no stream was given up";
}

TEST_P(LimitsTest, StreamsBeyondTheBudgetAreRefusedAndPlacesComeBack) {
  StreamBudget* budget = &two;
  loop.server_settings.stream_budget = budget;
  Client first = connect();
  Client second = connect();
  // The budget is the server's, across connections: two waiting requests,
  // one on each, take both places.
  auto a = start(first, make_request("GET", "/wait"));
  auto b = start(second, make_request("GET", "/wait"));
  ASSERT_TRUE(eventually([&] { return budget->in_use() == 2; }));
  for (Client* c : {&first, &second}) {
    auto refused = run(runtime, c->request(make_request("GET", "/hello")));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), ErrorKind::ConnectionRefused);
    EXPECT_EQ(refused.error().to_string(), "stream reset by peer with REFUSED_STREAM");
  }
  EXPECT_EQ(budget->in_use(), 2u);
  handler->released = true;
  EXPECT_EQ(text_of(a->get_future().get()), "200 released");
  EXPECT_EQ(text_of(b->get_future().get()), "200 released");
  ASSERT_TRUE(eventually([&] { return budget->in_use() == 0; }));
  for (Client* c : {&first, &second}) {
    EXPECT_TRUE(
        text_of(run(runtime, c->request(make_request("GET", "/hello")))).starts_with("200 hello"));
  }
  // The answer may reach the client a moment before the server's stream
  // task has unwound and given its place back.
  EXPECT_TRUE(eventually([&] { return budget->in_use() == 0; }));
}

TEST_P(LimitsTest, OneConnectionCannotTakeThePlacesOthersNeed) {
  StreamBudget& budget = four;
  loop.server_settings.stream_budget = &budget;
  Client greedy = connect();
  Client busy = connect();
  Client newcomer = connect();
  auto expect_refused = [&](Client& c) {
    auto refused = run(runtime, c.request(make_request("GET", "/hello")));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), ErrorKind::ConnectionRefused);
  };
  auto a1 = start(greedy, make_request("GET", "/wait"));
  auto a2 = start(greedy, make_request("GET", "/wait"));
  ASSERT_TRUE(eventually([&] { return budget.in_use() == 2; }));
  expect_refused(greedy);  // at its share, with places free
  auto b1 = start(busy, make_request("GET", "/wait"));
  ASSERT_TRUE(eventually([&] { return budget.in_use() == 3; }));
  expect_refused(busy);  // holds one, and only the kept place is left
  // A connection holding nothing gets the kept place.
  EXPECT_TRUE(text_of(run(runtime, newcomer.request(make_request("GET", "/hello"))))
                  .starts_with("200 hello"));
  handler->released = true;
  for (auto* waiting : {&a1, &a2, &b1}) {
    EXPECT_EQ(text_of((*waiting)->get_future().get()), "200 released");
  }
  ASSERT_TRUE(eventually([&] { return budget.in_use() == 0; }));
  // Its places back, the greedy connection has its whole share again.
  handler->released = false;
  auto again1 = start(greedy, make_request("GET", "/wait"));
  auto again2 = start(greedy, make_request("GET", "/wait"));
  ASSERT_TRUE(eventually([&] { return budget.in_use() == 2; }));
  handler->released = true;
  EXPECT_EQ(text_of(again1->get_future().get()), "200 released");
  EXPECT_EQ(text_of(again2->get_future().get()), "200 released");
}

TEST_P(LimitsTest, PlacesComeBackWhenTheConnectionDies) {
  StreamBudget* budget = &three;
  loop.server_settings.stream_budget = budget;
  loop.server_settings.stall_timeout = 0ms;
  std::future<Result<void>> outcome;
  platform::SocketHandle fd{};
  Client client = connect(&outcome, &fd);
  // Two uploads that stop sending, and a download nobody reads.
  auto up1 = start(client,
                   make_request("PUT", "/check",
                                std::make_unique<SlowBody>(
                                    SlowBody::Plan{.size = 100000, .hang_at = 1000}, gate)));
  auto up2 = start(client,
                   make_request("PUT", "/check",
                                std::make_unique<SlowBody>(
                                    SlowBody::Plan{.size = 100000, .hang_at = 1000}, gate)));
  auto down = run(runtime, client.request(make_request("GET", "/endless")));
  ASSERT_TRUE(down);
  ASSERT_TRUE(eventually([&] { return budget->in_use() == 3; }));
  EXPECT_EQ(frames->received[kHeaders], 3);
  platform::shutdown_socket(fd);
  ASSERT_EQ(outcome.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(eventually([&] { return budget->in_use() == 0; }));
  EXPECT_TRUE(eventually([&] { return handler->finished == 3; }));
  EXPECT_EQ(handler->last_error(), "connection closed");
  EXPECT_EQ(handler->download->live, 0);
}

TEST_P(LimitsTest, APeerThatSendsRequestsButReadsNoAnswersIsNotReadWithoutEnd) {
  // HEADERS for a million streams, each refused or answered, and not one
  // byte of the answers read: the server stops reading while its frames
  // for the peer pile up, and the PING deadline then ends the connection.
  if (GetParam() == Transport::Tunnel) {
    // The tunnel compresses the refusals some hundredfold: its socket
    // takes most of them, so the bound shows over plain TCP.
    GTEST_SKIP() << "shown over plain TCP";
  }
  // The PING deadline while streams are open, the write deadline once
  // none are.
  loop.server_settings.ping_after = 200ms;
  loop.server_settings.ping_timeout = 500ms;
  loop.server_settings.idle_write_timeout = 500ms;
  auto ends = loop.pair();
  auto outcome = loop.serve(std::make_unique<FrameSpy>(std::move(ends.server), frames), ends.peer,
                            handler);
  constexpr int kStreams = 1'000'000;
  std::string bytes = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + std::string("\0\0\0\4\0\0\0\0\0", 9);
  bytes.reserve(bytes.size() + std::size_t(kStreams) * 15);
  for (int i = 0; i < kStreams; ++i) {
    std::uint32_t id = 2 * std::uint32_t(i) + 1;
    // GET http://a/ from HPACK's static table, :authority a literal.
    const char frame[15] = {0,
                            0,
                            6,
                            1,
                            5,
                            char(id >> 24),
                            char(id >> 16),
                            char(id >> 8),
                            char(id),
                            char(0x82),
                            char(0x86),
                            char(0x84),
                            0x01,
                            0x01,
                            'a'};
    bytes.append(frame, sizeof frame);
  }
  auto client = std::shared_ptr<ByteStream>(std::move(ends.client));
  rt::spawn(runtime.executor(), [client, bytes = std::move(bytes)]() -> Task<void> {
    (void)co_await client->write(
        std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  });
  ASSERT_EQ(outcome.wait_for(20s), std::future_status::ready);
  auto result = outcome.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), ErrorKind::TimedOut) << result.error().to_string();
  EXPECT_LT(frames->received[kHeaders], kStreams / 2);
  client->cancel();
}

INSTANTIATE_TEST_SUITE_P(Over, LimitsTest, ::testing::Values(Transport::Tcp, Transport::Tunnel),
                         transport_name);

}  // namespace
}  // namespace tarn::http2::testing
