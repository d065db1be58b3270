// Liveness: a peer that vanishes without closing is noticed by PINGs while
// streams are open; a peer that answers keeps its connection however long
// its requests take; an idle connection is left alone.
#include "support.hpp"

#include <gtest/gtest.h>

#include <linux/sockios.h>
#include <sys/ioctl.h>

namespace tarn::http2::testing {
namespace {

using Clock = std::chrono::steady_clock;

class LivenessTest : public ::testing::TestWithParam<Transport> {
 protected:
  LivenessTest() {
    // Only the side a test watches from sends PINGs.
    loop.server_settings.ping_after = 0ms;
    loop.client_settings.ping_after = 0ms;
  }

  // A connection whose server end is spied on and whose client end can be
  // cut.
  void connect() {
    auto ends = loop.pair();
    server_fd = ends.server_fd;
    outcome = loop.serve(std::make_unique<FrameSpy>(std::move(ends.server), frames), ends.peer,
                         handler);
    client.emplace(loop.executor(), std::make_unique<Cuttable>(std::move(ends.client), link),
                   loop.client_settings);
  }

  void start(http::Request request, std::shared_ptr<std::promise<Result<http::Response>>> out) {
    rt::spawn(runtime.executor(),
              [this, out, request = std::move(request)]() mutable -> Task<void> {
                out->set_value(co_await client->request(std::move(request)));
              });
  }

  // Waits until `done` holds, 5 s at most.

  ~LivenessTest() override {
    *link = Cuttable::Broken;  // lets a client that still waits on the link end
    gate->open();
    handler->released = true;
  }

  rt::Runtime runtime{2, 2};
  Loopback loop{runtime, GetParam()};
  std::shared_ptr<TestHandler> handler = std::make_shared<TestHandler>();
  std::shared_ptr<FrameLog> frames = std::make_shared<FrameLog>();
  std::shared_ptr<std::atomic<int>> link = std::make_shared<std::atomic<int>>(Cuttable::Open);
  std::shared_ptr<Gate> gate = std::make_shared<Gate>();
  std::future<Result<void>> outcome;
  std::optional<Client> client;
  int server_fd = -1;
};

// Bytes the socket holds that it has not sent yet (-1 when it cannot say).
int unsent(int fd) {
  int n = 0;
  return ::ioctl(fd, SIOCOUTQNSD, &n) == 0 ? n : -1;
}

constexpr int kPing = 6;
constexpr int kHeaders = 1;

TEST_P(LivenessTest, TheServerLetsGoOfAClientThatVanishedMidUpload) {
  loop.server_settings.ping_after = 100ms;
  loop.server_settings.ping_timeout = 300ms;
  connect();
  // An upload that sends 1000 bytes; the handler waits for the rest.
  auto head = std::make_shared<std::promise<Result<http::Response>>>();
  start(make_request("PUT", "/check",
                     std::make_unique<SlowBody>(SlowBody::Plan{.size = 100000, .hang_at = 1000},
                                                gate)),
        head);
  ASSERT_TRUE(eventually([&] { return frames->received[kHeaders] > 0; }));
  *link = Cuttable::Silent;
  auto cut_at = Clock::now();

  ASSERT_EQ(outcome.wait_for(10s), std::future_status::ready);
  auto took = Clock::now() - cut_at;
  auto result = outcome.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), ErrorKind::TimedOut);
  EXPECT_EQ(result.error().to_string(),
            "peer stopped answering: nothing received within 300 ms of a ping");
  EXPECT_GE(frames->sent[kPing], 1);
  EXPECT_LT(took, 5s);
  // The handler waiting for the body is told, and so lets go of it.
  ASSERT_TRUE(eventually([&] { return handler->finished > 0; }));
  EXPECT_EQ(handler->last_error(),
            "peer stopped answering: nothing received within 300 ms of a ping");
}

TEST_P(LivenessTest, TheClientNoticesAServerThatVanishedWithRequestsInFlight) {
  loop.client_settings.ping_after = 100ms;
  loop.client_settings.ping_timeout = 300ms;
  connect();
  auto download = run(runtime, client->request(make_request("GET", "/endless")));
  ASSERT_TRUE(download) << download.error().to_string();
  std::vector<std::uint8_t> buf(65536);
  auto got = run(runtime, download->body->read(buf));
  ASSERT_TRUE(got && *got > 0);
  auto waiting = std::make_shared<std::promise<Result<http::Response>>>();
  start(make_request("GET", "/wait"), waiting);
  ASSERT_TRUE(eventually([&] { return frames->received[kHeaders] >= 2; }));
  *link = Cuttable::Silent;
  auto cut_at = Clock::now();

  auto response = waiting->get_future();
  ASSERT_EQ(response.wait_for(10s), std::future_status::ready);
  EXPECT_LT(Clock::now() - cut_at, 5s);
  auto failed = response.get();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), ErrorKind::TimedOut);
  EXPECT_EQ(failed.error().to_string(),
            "peer stopped answering: nothing received within 300 ms of a ping");

  // The download breaks off with the same error once what arrived is read.
  Result<std::size_t> n = std::size_t{1};
  while (n && *n > 0) n = run(runtime, download->body->read(buf));
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().kind(), ErrorKind::TimedOut);

  auto ended = run(runtime, client->wait());
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().kind(), ErrorKind::TimedOut);
  auto after = run(runtime, client->request(make_request("GET", "/hello")));
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().to_string(), "connection closed");
}

TEST_P(LivenessTest, APeerThatAnswersKeepsItsConnectionThroughALongWait) {
  loop.server_settings.ping_after = 50ms;
  loop.server_settings.ping_timeout = 1s;
  loop.client_settings.ping_after = 50ms;
  loop.client_settings.ping_timeout = 1s;
  connect();
  auto waiting = std::make_shared<std::promise<Result<http::Response>>>();
  start(make_request("GET", "/wait"), waiting);
  // Nothing moves for longer than a PING's deadline: both ends ping, both
  // answer.
  ASSERT_TRUE(eventually([&] { return frames->sent[kPing] >= 3 && frames->received[kPing] >= 3; }));
  std::this_thread::sleep_for(1200ms);
  handler->released = true;
  auto response = waiting->get_future().get();
  ASSERT_TRUE(response) << response.error().to_string();
  auto text = run(runtime, http::read_to_string(*response->body, 1024));
  EXPECT_EQ(std::move(text).value_or(""), "released");
  EXPECT_GE(frames->ping_acks_received, 3);
  EXPECT_GE(frames->ping_acks_sent, 3);
  EXPECT_EQ(outcome.wait_for(0s), std::future_status::timeout);
  EXPECT_TRUE(run(runtime, client->close()));
  ASSERT_EQ(outcome.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(outcome.get());
}

TEST_P(LivenessTest, AnIdleConnectionIsNotPinged) {
  loop.server_settings.ping_after = 50ms;
  loop.server_settings.ping_timeout = 100ms;
  connect();
  auto hello = run(runtime, client->request(make_request("GET", "/hello")));
  ASSERT_TRUE(hello);
  ASSERT_TRUE(run(runtime, http::read_to_string(*hello->body, 1024)));
  // The peer goes silent with no stream open: it holds nothing worth a
  // PING (and an idle connection costs no wake-ups).
  *link = Cuttable::Silent;
  EXPECT_EQ(outcome.wait_for(600ms), std::future_status::timeout);
  EXPECT_EQ(frames->sent[kPing], 0);
}

TEST_P(LivenessTest, APeerThatStopsReadingIsLetGoOnceItHasNoStreams) {
  loop.server_settings.idle_write_timeout = 300ms;
  // Windows wider than what the sockets buffer: the server's writes, not
  // the windows, are what stops it.
  loop.client_settings.stream_window = 1u << 30;
  loop.client_settings.connection_window = 1u << 30;
  connect();
  auto download = run(runtime, client->request(make_request("GET", "/endless")));
  ASSERT_TRUE(download) << download.error().to_string();
  *link = Cuttable::Deaf;
  // The server writes until the peer's window is shut and its own socket
  // is full; from then on its write waits for good. A server that merely
  // has written nothing for a while (held up on a loaded machine) must not
  // pass for that: after the reset it would finish its write, have nothing
  // left to write, and rightly keep an idle connection. So it counts as
  // stalled once one write of its own has stayed unfinished for a second
  // while its socket holds bytes it cannot send (the window is shut).
  int waiting = -1;
  int held = 0;
  for (int i = 0; i < 300 && held < 10; ++i) {
    std::this_thread::sleep_for(100ms);
    int begun = frames->writes_begun;
    bool stuck = begun != frames->writes_ended && unsent(server_fd) > 0;
    held = stuck && begun == waiting ? held + 1 : 0;
    waiting = stuck ? begun : -1;
  }
  ASSERT_EQ(held, 10) << "the server's writes never stalled";
  // With its stream open the connection is the PINGs' and the stream's
  // no-progress check's business, not this deadline's.
  EXPECT_EQ(outcome.wait_for(0s), std::future_status::timeout);

  // The peer resets its stream (that much it still writes) and reads on
  // no more.
  download->body.reset();
  auto reset_at = Clock::now();
  ASSERT_EQ(outcome.wait_for(10s), std::future_status::ready);
  EXPECT_LT(Clock::now() - reset_at, 5s);
  auto result = outcome.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), ErrorKind::TimedOut);
  EXPECT_EQ(result.error().to_string(), "peer took nothing written for 300 ms with no stream open");
  EXPECT_EQ(frames->received[3], 1);  // the peer's RST_STREAM did arrive
}

INSTANTIATE_TEST_SUITE_P(Over, LivenessTest, ::testing::Values(Transport::Tcp, Transport::Tunnel),
                         transport_name);

}  // namespace
}  // namespace tarn::http2::testing
