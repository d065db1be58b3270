// The link's connection life: one attempt at a time, loss reported,
// reconnection in the background, requests served again afterwards.
#include "support/upstream.hpp"
#include "tarn/http2/server.hpp"
#include "tarn/tunnel_http2/tunnel_http2.hpp"

#include <gtest/gtest.h>
#include <boost/asio/steady_timer.hpp>

#include <future>
#include <thread>

namespace tarn::client {
namespace {

using namespace std::chrono_literals;
using Kind = LinkEvent::Kind;

// The helpers here block the calling test thread while coroutines run on the runtime's threads.
// The runtime is declared before the upstream built on it, so it is destroyed after it.
struct LinkTest : ::testing::Test {
  rt::Runtime runtime{2, 1};
  client::testing::Upstream upstream{runtime};

  // Bridges a coroutine to the test thread: a wrapper awaits the task and fulfils a promise whose
  // future is waited on here. The promise can be passed by reference because this frame stays
  // until the value arrives. The lambda takes parameters instead of captures, since parameters are
  // kept in the coroutine frame while captures would die with the temporary lambda. Calling this
  // from a runtime thread would block that thread.
  template <class T>
  T run(Task<T> task) {
    std::promise<T> p;
    rt::spawn(runtime.executor(), [](Task<T> t, std::promise<T>& p) -> Task<void> {
      p.set_value(co_await std::move(t));
    }(std::move(task), p));
    return p.get_future().get();
  }
  // Sends one GET and yields the status or the link's error; the body is not read. The link is
  // passed by reference, which holds because run() waits for the end.
  Result<int> status_of(TunnelLink& link, std::string target) {
    return run([](TunnelLink& link, std::string target) -> Task<Result<int>> {
      http::Request req;
      req.method = "GET";
      req.target = std::move(target);
      req.authority = "device";
      TARN_CO_TRY(auto r, co_await link.send(std::move(req), Replay{.after_loss = true}));
      co_return r.status;
    }(link, std::move(target)));
  }
  // The coroutine returns a bool only because run() passes a value to set_value, which a void task
  // does not have.
  void close(TunnelLink& link) {
    run([](TunnelLink& link) -> Task<bool> {
      co_await link.close();
      co_return true;
    }(link));
  }
  // Polls for about 5 seconds at most (500 rounds of 10 ms). It asks for at least `count`, because
  // retries go on and may add events between two polls.
  bool eventually_has(Kind kind, std::size_t count) {
    for (int i = 0; i < 500; ++i) {
      auto e = upstream.events();
      if (std::size_t(std::count(e.begin(), e.end(), kind)) >= count) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  bool connections_become(int n) {
    for (int i = 0; i < 500; ++i) {
      if (upstream.connections() == n) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  // Compares the whole event history, so an extra or misplaced event makes this fail, unlike
  // eventually_has.
  bool events_become(std::vector<Kind> want) {
    for (int i = 0; i < 500; ++i) {
      if (upstream.events() == want) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
};

// Short delays let several attempts fit well inside the 5 second polling loops.
LinkOptions quick() {
  LinkOptions o;
  o.first_retry = 20ms;
  o.max_retry = 80ms;
  return o;
}

TEST_F(LinkTest, OpenReportsTheConnectorsError) {
  upstream.stop();
  auto link = upstream.link(quick());
  auto opened = run(link->open());
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message(), "failed to connect");
  EXPECT_EQ(opened.error().kind(), ErrorKind::ConnectionRefused);
  // A failed first open is told through its return value alone and leaves no event.
  EXPECT_TRUE(upstream.events().empty());
  close(*link);
}

TEST_F(LinkTest, ALostConnectionIsReportedAndMadeAgain) {
  auto link = upstream.link(quick());
  ASSERT_TRUE(run(link->open()));
  EXPECT_EQ(status_of(*link, "/status/204").value(), 204);
  upstream.cut_connections();
  // The upstream still listens, so the list has no RetryFailed. Waiting here also makes the next
  // request start after the reconnection.
  EXPECT_TRUE(events_become({Kind::Connected, Kind::Lost, Kind::Connected}))
      << "events: " << upstream.events().size();
  EXPECT_EQ(status_of(*link, "/status/204").value(), 204);
  close(*link);
}

TEST_F(LinkTest, KeepsTryingWhileTheDeviceIsAway) {
  auto link = upstream.link(quick());
  ASSERT_TRUE(run(link->open()));
  upstream.stop();
  // Attempts fail, each reported, until the device is back.
  ASSERT_TRUE(eventually_has(Kind::RetryFailed, 2));
  auto down = status_of(*link, "/status/204");
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().message(), "failed to connect");
  upstream.start();
  // The number of failed retries is not predictable, so only the last event is checked. The list
  // cannot be empty here, as two RetryFailed events were already seen.
  for (int i = 0; i < 500 && upstream.events().back() != Kind::Connected; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(upstream.events().back(), Kind::Connected);
  EXPECT_EQ(status_of(*link, "/status/204").value(), 204);
  close(*link);
}

// A device that turns tunnels away right after the handshake (this
// computer is not paired, or all its places are taken): each such tunnel is
// a failed attempt, never a connection that comes and goes; requests get
// what the device said, and it is not asked again before the wait is over,
// however many requests come.
TEST_F(LinkTest, ATunnelTurnedAwayIsAFailedAttemptNotAConnection) {
  struct Case {
    const char* name;
    std::uint32_t code;
    std::string reason;
    DeviceRefusal refusal;
  };
  for (const auto& c :
       {Case{"not paired", tunnel_http2::NOT_PAIRED_ERROR_CODE,
             std::string(tunnel_http2::NOT_PAIRED_REASON), DeviceRefusal::not_paired},
        Case{"busy", http2::kEnhanceYourCalm, "too many connections", DeviceRefusal::busy},
        Case{"other", 0x1, "you broke it", DeviceRefusal::other}}) {
    SCOPED_TRACE(c.name);
    upstream.refuse(c.code, c.reason);
    auto events_before = upstream.events().size();
    LinkOptions options;
    options.first_retry = 400ms;
    options.max_retry = 800ms;
    auto link = upstream.link(options);
    auto refused = [&](const Result<int>& r) {
      ASSERT_FALSE(r);
      EXPECT_EQ(refusal_of(r.error()), c.refusal) << r.error().to_string();
      EXPECT_NE(r.error().message().find(c.reason), std::string::npos) << r.error().to_string();
    };
    int accepted = upstream.accepted();
    auto opened = run(link->open());
    ASSERT_FALSE(opened);
    EXPECT_EQ(refusal_of(opened.error()), c.refusal) << opened.error().to_string();
    EXPECT_EQ(upstream.accepted(), accepted + 1);
    // Within the wait: the same answer at once, and no new tunnel.
    for (int i = 0; i < 5; ++i) refused(status_of(*link, "/status/204"));
    EXPECT_EQ(upstream.accepted(), accepted + 1);
    // After it one new attempt, then a wait twice as long.
    std::this_thread::sleep_for(450ms);
    refused(status_of(*link, "/status/204"));
    refused(status_of(*link, "/status/204"));
    EXPECT_EQ(upstream.accepted(), accepted + 2);
    // Let in again, it connects once the wait is over.
    upstream.admit();
    std::this_thread::sleep_for(850ms);
    EXPECT_EQ(status_of(*link, "/status/204").value(), 204);
    auto events = upstream.events();
    EXPECT_EQ(std::vector<Kind>(events.begin() + std::ptrdiff_t(events_before), events.end()),
              std::vector<Kind>{Kind::Connected});
    close(*link);
  }
}

// The same when the device begins a session (it acknowledges our
// settings) and sends the GOAWAY only after: before the first answer it is
// a refusal all the same, not a connection lost and made again at once.
TEST_F(LinkTest, AGoawayBeforeTheFirstAnswerIsARefusalToo) {
  upstream.refuse(tunnel_http2::NOT_PAIRED_ERROR_CODE, std::string(tunnel_http2::NOT_PAIRED_REASON),
                  /*after_ack=*/true);
  LinkOptions options;
  options.first_retry = 400ms;
  options.max_retry = 800ms;
  auto link = upstream.link(options);
  ASSERT_TRUE(run(link->open()));  // the acknowledgement came
  ASSERT_TRUE(eventually_has(Kind::RetryFailed, 1));
  int accepted = upstream.accepted();
  for (int i = 0; i < 5; ++i) {
    auto r = status_of(*link, "/status/204");
    ASSERT_FALSE(r);
    EXPECT_EQ(refusal_of(r.error()), DeviceRefusal::not_paired) << r.error().to_string();
  }
  EXPECT_EQ(upstream.accepted(), accepted) << "asked again within the wait";
  auto events = upstream.events();
  EXPECT_EQ(std::count(events.begin(), events.end(), Kind::Lost), 0);
  EXPECT_EQ(std::count(events.begin(), events.end(), Kind::Connected), 1);

  // Once it answers, the link serves as before.
  upstream.admit();
  std::this_thread::sleep_for(1200ms);
  EXPECT_EQ(status_of(*link, "/status/204").value(), 204);
  close(*link);
}

TEST_F(LinkTest, ALinkClosedOrLetGoEndsItsConnectionForGood) {
  for (bool closed : {true, false}) {
    SCOPED_TRACE(closed ? "closed" : "let go without close()");
    // Both rounds share one upstream, whose events pile up: the first round goes from none to one
    // Connected, the second from one to two. Ending a link on purpose must add no Lost.
    auto before = upstream.events();
    {
      auto link = upstream.link(quick());
      ASSERT_TRUE(run(link->open()));
      ASSERT_TRUE(connections_become(1));
      if (closed) close(*link);
    }
    EXPECT_TRUE(connections_become(0)) << "the connection outlived its link";
    // A link that went on would have connected again well within this
    // (its first attempt comes 20 ms after a loss).
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(upstream.connections(), 0) << "the link connected again";
    before.push_back(Kind::Connected);
    EXPECT_EQ(upstream.events(), before);
  }
}

TEST_F(LinkTest, WaitingRequestsShareOneAttempt) {
  auto attempts = std::make_shared<std::atomic<int>>(0);
  auto port = upstream.port();
  TunnelLink::Connector slow = [attempts,
                                port]() -> Task<Result<std::unique_ptr<http2::ByteStream>>> {
    return [](std::shared_ptr<std::atomic<int>> attempts,
              std::uint16_t port) -> Task<Result<std::unique_ptr<http2::ByteStream>>> {
      ++*attempts;
      auto ex = co_await asio::this_coro::executor;
      asio::steady_timer timer(ex, 100ms);
      co_await timer.async_wait(asio::use_awaitable);
      asio::ip::tcp::socket socket(ex);
      co_await socket.async_connect({asio::ip::address_v4::loopback(), port}, asio::use_awaitable);
      co_return http2::make_byte_stream(std::move(socket));
    }(attempts, port);
  };
  auto link = TunnelLink::create(runtime.executor(), slow, quick(), nullptr);
  std::vector<std::future<Result<int>>> replies;
  for (int i = 0; i < 8; ++i) {
    replies.push_back(
        std::async(std::launch::async, [&] { return status_of(*link, "/status/204"); }));
  }
  for (auto& r : replies) EXPECT_EQ(r.get().value(), 204);
  EXPECT_EQ(attempts->load(), 1);
  close(*link);
}

// A device with one stream place, which a request to /hold keeps until
// released.
struct RefusalTest : ::testing::Test {
  // Declared first so that it outlives the upstream, which holds a pointer to it.
  http2::StreamBudget one{1};
  rt::Runtime runtime{2, 1};
  client::testing::Upstream upstream{runtime, {.stream_budget = &one}};
  std::shared_ptr<TunnelLink> link;

  RefusalTest() {
    LinkOptions options = quick();
    options.refused_pause = 20ms;
    // Three retries after the first try give the 4 attempts that the test looks for in the answer.
    options.refused_retries = 3;
    link = upstream.link(options);
  }
  ~RefusalTest() override {
    // Releasing first lets a request still held at /hold end, even when an assertion left the test
    // early, before the link is closed.
    upstream.release();
    std::promise<void> done;
    rt::spawn(runtime.executor(), [](TunnelLink& link, std::promise<void>& done) -> Task<void> {
      co_await link.close();
      done.set_value();
    }(*link, done));
    done.get_future().get();
  }

  // POSTs "abc" to `target`, the body streamed or held whole; the status and
  // body of the answer, or the error.
  std::future<std::string> post(std::string target, bool held) {
    auto p = std::make_shared<std::promise<std::string>>();
    auto f = p->get_future();
    rt::spawn(runtime.executor(),
              [](TunnelLink& link, std::string target, bool held,
                 std::shared_ptr<std::promise<std::string>> p) -> Task<void> {
                http::Request req;
                req.method = "POST";
                req.target = std::move(target);
                req.authority = "device";
                req.body = http::string_body("abc");
                Replay replay;
                if (held) replay = {.after_refusal = true, .body = "abc"};
                auto r = co_await link.send(std::move(req), std::move(replay));
                if (!r) {
                  p->set_value(r.error().to_string());
                  co_return;
                }
                auto text = co_await http::read_to_string(*r->body, 4096);
                p->set_value(std::to_string(r->status) + " " +
                             (text ? *text : text.error().to_string()));
              }(*link, std::move(target), held, p));
    return f;
  }
};

TEST_F(RefusalTest, RefusedRequestsGoAgainWhileTheirBodyIsAtHand) {
  auto hold = post("/hold", true);
  // The place must be taken before /echo is sent, or /echo could win it and not be refused.
  for (int i = 0; i < 500 && one.in_use() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(one.in_use(), 1u);

  // Refused the first time and on each of the 3 retries: 503 and why.
  auto busy = post("/echo", true).get();
  EXPECT_TRUE(busy.starts_with("503 tarn: the device is busy")) << busy;
  EXPECT_NE(busy.find("REFUSED_STREAM after 4 attempts"), std::string::npos) << busy;
  // A streamed body is not at hand any more: answered after one refusal.
  auto streamed = post("/echo", false).get();
  EXPECT_NE(streamed.find("REFUSED_STREAM after 1 attempt)"), std::string::npos) << streamed;

  // The place comes free during the retries' pauses: the request gets
  // through, body and all.
  auto retried = post("/echo", true);
  // Longer than one 20 ms pause, so the first try has been refused before the place is released.
  std::this_thread::sleep_for(30ms);
  upstream.release();
  EXPECT_EQ(hold.get(), "200 size=3 sum=96354");
  EXPECT_EQ(retried.get(), "200 size=3 sum=96354");
}

TEST_F(LinkTest, CloseStopsReconnecting) {
  auto link = upstream.link(quick());
  ASSERT_TRUE(run(link->open()));
  upstream.stop();
  // Waits until the loss is noticed, so that close() meets a link that is already reconnecting.
  ASSERT_TRUE(eventually_has(Kind::Lost, 1));
  close(*link);
  auto count = upstream.events().size();
  // 300 ms spans more than three of the longest retry delays (80 ms), so a surviving retry loop
  // would add events.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(upstream.events().size(), count);
  auto after = status_of(*link, "/status/204");
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message(), "the gateway is shutting down");
}

}  // namespace
}  // namespace tarn::client
