// Serving connections: concurrency across and within connections, and how
// a connection ends.
#include "support.hpp"
#include "tarn/http2/goaway.hpp"

#include <gtest/gtest.h>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

namespace tarn::http2::testing {
namespace {

// Serves real connections through a loopback and checks what clients read back and how the serve
// outcome, a future, resolves. Each test gets a fresh runtime, loopback and handler, and runs once
// per transport. The loop is built on the runtime, so it is declared after it and destroyed before
// it. Tests that need the server's peer name or raw client end call pair() and serve() themselves;
// the others use loop.client(). ServeEnding drives the server with raw bytes instead of a Client.
class ServerTest : public ::testing::TestWithParam<Transport> {
 protected:
  rt::Runtime runtime{2, 2};
  Loopback loop{runtime, GetParam()};
  std::shared_ptr<TestHandler> handler = std::make_shared<TestHandler>();

  // Folds status and body into one string, such as "200 released", and passes on an error from
  // either the head or the body. The target is taken by value so that the coroutine owns it; the
  // client is only referenced and must outlive the task.
  Task<Result<std::string>> get_text(Client& client, std::string target) {
    auto request = make_request("GET", std::move(target));
    request.headers.add("X-Test", "yes");
    auto response = co_await client.request(std::move(request));
    if (!response) co_return std::move(response).error();
    auto text = co_await http::read_to_string(*response->body, 1 << 20);
    if (!text) co_return std::move(text).error();
    co_return std::to_string(response->status) + " " + *text;
  }
};

TEST_P(ServerTest, PassesTheRequestHeadAndPeerToTheHandler) {
  auto ends = loop.pair();
  auto outcome = loop.serve(std::move(ends.server), ends.peer, handler);
  Client client(loop.executor(), std::move(ends.client), loop.settings());
  auto text = run(runtime, get_text(client, "/hello?x=1"));
  ASSERT_TRUE(text) << text.error().to_string();
  EXPECT_TRUE(ends.peer.starts_with("127.0.0.1:"));
  // The leading "200 " comes from get_text, and the closing "yes" is its X-Test header, which
  // shows that headers reach the handler too.
  EXPECT_EQ(*text, "200 hello GET /hello?x=1 " + ends.peer + " yes");
  EXPECT_TRUE(run(runtime, client.close()));
  ASSERT_EQ(outcome.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(outcome.get());
}

TEST_P(ServerTest, ServesTwoClientsAtOnce) {
  Client first = loop.client(handler);
  Client second = loop.client(handler);
  // The first request waits until the second has been answered, on
  // another connection.
  auto result = run(runtime, [&]() -> Task<Result<std::string>> {
    std::optional<Result<std::string>> waiting;
    asio::co_spawn(
        co_await asio::this_coro::executor,
        [&]() -> Task<void> { waiting = co_await get_text(first, "/wait"); }, asio::detached);
    auto other = co_await get_text(second, "/hello");
    if (!other) co_return std::move(other).error();
    handler->released = true;
    while (!waiting) co_await sleep_for(1ms);
    if (!*waiting) co_return std::move(*waiting).error();
    co_return *other + " / " + **waiting;
  }());
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_TRUE(result->starts_with("200 hello GET /hello 127.0.0.1:")) << *result;
  EXPECT_TRUE(result->ends_with(" / 200 released")) << *result;
}

TEST_P(ServerTest, ASlowStreamDoesNotHoldUpNineteenOthers) {
  Client client = loop.client(handler);
  std::vector<std::string> order;
  std::mutex order_mutex;
  std::atomic<std::size_t> answered{0};
  // The closure must outlive all the tasks made from it, since they reach the captures through it;
  // the block_on below therefore returns only once 20 answers are counted.
  auto one = [&](std::string target) -> Task<void> {
    auto text = co_await get_text(client, target);
    std::lock_guard lock(order_mutex);
    order.push_back(target + " " + (text ? *text : text.error().to_string()));
    // Counted after the push, so a count of 20 means that order is complete. The 19th answer frees
    // /wait, which must then come last, at index 19.
    if (++answered == 19) handler->released = true;
  };
  runtime.block_on([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, one("/wait"), asio::detached);
    for (int i = 0; i < 19; ++i) {
      // Bodies of 0, 1000 and so on up to 18000 bytes, so one of the streams has an empty body.
      asio::co_spawn(ex, one("/pattern/" + std::to_string(1000 * i)), asio::detached);
    }
    while (answered < 20) co_await sleep_for(1ms);
  }());
  ASSERT_EQ(order.size(), 20u);
  for (std::size_t i = 0; i < 19; ++i) EXPECT_TRUE(order[i].starts_with("/pattern/")) << order[i];
  EXPECT_EQ(order[19], "/wait 200 released");
}

TEST_P(ServerTest, ASilentClientDoesNotStopAnotherFromBeingServed) {
  auto silent_ends = loop.pair();
  auto silent = loop.serve(std::move(silent_ends.server), silent_ends.peer, handler);
  Client client = loop.client(handler);
  auto text = run(runtime, get_text(client, "/hello"));
  ASSERT_TRUE(text) << text.error().to_string();
  EXPECT_TRUE(text->starts_with("200 hello"));
  // Still being served: the other client's request neither ended this connection nor waited for
  // it.
  EXPECT_EQ(silent.wait_for(50ms), std::future_status::timeout);
  // Having sent nothing, it leaves cleanly.
  EXPECT_TRUE(run(runtime, silent_ends.client->shutdown()));
  ASSERT_EQ(silent.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(silent.get());
}

// How serving ends for a peer that sends `bytes` and then closes (or waits,
// when `close` is false: the server must end the connection by itself).
struct Ending {
  // Becomes the test's name suffix, so it must be unique and hold only characters GoogleTest
  // accepts in names.
  const char* name;
  std::string bytes;
  bool close;
  const char* error;  // nullptr: ends cleanly
};

// Parameterized by ending rather than transport, so the test body loops over both transports
// itself.
class ServeEnding : public ::testing::TestWithParam<Ending> {};

const std::string kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
// The explicit length is needed: without it the string would stop at the leading NUL and be empty.
const std::string kEmptySettings("\0\0\0\4\0\0\0\0\0", 9);

TEST_P(ServeEnding, EndsAsExpected) {
  const Ending& e = GetParam();
  for (Transport transport : {Transport::Tcp, Transport::Tunnel}) {
    SCOPED_TRACE(transport == Transport::Tcp ? "tcp" : "tunnel");
    rt::Runtime runtime{2, 1};
    Loopback loop{runtime, transport};
    auto ends = loop.pair();
    auto outcome = loop.serve(std::move(ends.server), ends.peer, std::make_shared<TestHandler>());
    auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(e.bytes.data()), e.bytes.size());
    ASSERT_TRUE(run(runtime, ends.client->write(bytes)));
    // Without close the bytes are only flushed and the client end stays open, so the outcome can
    // come only from the server's own decision.
    ASSERT_TRUE(run(runtime, e.close ? ends.client->shutdown() : ends.client->flush()));
    ASSERT_EQ(outcome.wait_for(10s), std::future_status::ready);
    auto result = outcome.get();
    if (!e.error) {
      EXPECT_TRUE(result) << result.error().to_string();
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().to_string(), e.error);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ServeEnding,
    ::testing::Values(Ending{"Http11Request", "GET / HTTP/1.1\r\nHost: device\r\n\r\n", false,
                             "peer did not open with the http/2 preface"},
                      Ending{"Http11AfterWhichThePeerCloses", "OPTIONS * HTTP/1.1\r\n\r\n", true,
                             "peer did not open with the http/2 preface"},
                      Ending{"NothingSent", "", true, nullptr},
                      Ending{"HalfAPreface", kPreface.substr(0, 10), true,
                             "connection closed inside a frame"},
                      Ending{"PrefaceAndSettings", kPreface + kEmptySettings, true, nullptr},
                      Ending{"CutInsideAFrame", kPreface + kEmptySettings.substr(0, 5), true,
                             "connection closed inside a frame"},
                      Ending{"GoawayWithAnError",
                             kPreface + kEmptySettings +
                                 std::string("\0\0\x08\x07\0\0\0\0\0\0\0\0\0\0\0\0\x01", 17),
                             false, "peer sent goaway with PROTOCOL_ERROR"},
                      Ending{"DataOnAStreamNeverOpened",
                             kPreface + kEmptySettings + std::string("\0\0\x01\0\0\0\0\0\x01x", 10),
                             false, "protocol error: data: stream in idle"}),
    [](const auto& info) { return info.param.name; });

TEST_P(ServerTest, AClientThatClosesEndsTheServeCleanly) {
  std::future<Result<void>> outcome;
  Client client = loop.client(handler, &outcome);
  auto text = run(runtime, get_text(client, "/hello"));
  ASSERT_TRUE(text);
  auto closed = run(runtime, client.close());
  EXPECT_TRUE(closed) << closed.error().to_string();
  ASSERT_EQ(outcome.wait_for(10s), std::future_status::ready);
  auto result = outcome.get();
  EXPECT_TRUE(result) << result.error().to_string();
}

TEST_P(ServerTest, APanickingHandlerResetsOnlyItsStream) {
  // Keeps the expected panic quiet. No ASSERT may come before the hook is reset below, as its
  // early return would leave this one installed for later tests.
  set_panic_hook([](const PanicInfo&) {});
  Client client = loop.client(handler);
  auto result = runtime.block_on([&]() -> Task<std::pair<std::string, std::string>> {
    auto panicked = co_await get_text(client, "/panic");
    // Sent on the same client after the panic, so its success shows that the connection outlived
    // the reset stream.
    auto after = co_await get_text(client, "/hello");
    co_return std::pair{panicked ? *panicked : panicked.error().to_string(),
                        after ? *after : after.error().to_string()};
  }());
  set_panic_hook(nullptr);
  EXPECT_EQ(result.first, "stream reset by peer with INTERNAL_ERROR");
  EXPECT_TRUE(result.second.starts_with("200 hello")) << result.second;
}

TEST_P(ServerTest, ARefusalSendsSettingsAndAGoawayWithItsCodeAndReason) {
  struct Case {
    const char* name;
    std::uint32_t code;
    std::string reason;
  } cases[] = {
      {"busy", kEnhanceYourCalm, "too many connections"},
      {"not let in", kInadequateSecurity, "computer not paired"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ends = loop.pair();
    auto done = std::make_shared<std::promise<Result<void>>>();
    auto refused = done->get_future();
    rt::spawn(runtime.executor(),
              [done, stream = std::move(ends.server), &c]() mutable -> Task<void> {
                done->set_value(co_await refuse(std::move(stream), c.code, c.reason, 20s));
              });
    // What the peer reads up to the end of the stream: an empty SETTINGS,
    // then a GOAWAY on stream 0 (last stream 0, the code, the reason).
    auto received = run(runtime, [&]() -> Task<Result<std::string>> {
      std::string all;
      std::vector<std::uint8_t> buf(4096);
      for (;;) {
        auto n = co_await ends.client->read_some(buf);
        if (!n) co_return std::move(n).error();
        if (*n == 0) co_return all;
        all.append(reinterpret_cast<const char*>(buf.data()), *n);
      }
    }());
    ASSERT_TRUE(received) << received.error().to_string();
    std::string goaway_payload = std::string("\0\0\0\0\0\0\0", 7) + char(c.code) + c.reason;
    std::string expected = kEmptySettings + std::string("\0\0", 2) + char(goaway_payload.size()) +
                           std::string("\x07\0\0\0\0\0", 6) + goaway_payload;
    EXPECT_EQ(*received, expected);
    // The refusing end lingers only until the peer has gone.
    ends.client.reset();
    ASSERT_EQ(refused.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(refused.get());
  }
}

// What a client learns before it sends anything: a server that serves the
// connection acknowledges its SETTINGS; one that turns it away sends a
// GOAWAY, whose code the client's errors carry; one that says nothing
// ends the connection when the wait is up.
TEST_P(ServerTest, ReadyTellsAServedConnectionFromARefusedOrSilentOne) {
  {
    SCOPED_TRACE("served");
    Client client = loop.client(handler);
    auto ready = run(runtime, client.ready(10s));
    EXPECT_TRUE(ready) << ready.error().to_string();
    EXPECT_TRUE(run(runtime, get_text(client, "/hello")));
  }
  for (std::uint32_t code : {kEnhanceYourCalm, kInadequateSecurity}) {
    SCOPED_TRACE(code);
    auto ends = loop.pair();
    rt::spawn(runtime.executor(), [stream = std::move(ends.server), code]() mutable -> Task<void> {
      (void)co_await refuse(std::move(stream), code, "go away", 20s);
    });
    Client client(loop.executor(), std::move(ends.client), loop.settings());
    auto ready = run(runtime, client.ready(10s));
    ASSERT_FALSE(ready);
    EXPECT_EQ(ready.error().outer_code(), goaway_error(code)) << ready.error().to_string();
    EXPECT_NE(ready.error().message().find(": go away"), std::string::npos)
        << ready.error().to_string();
    auto ended = run(runtime, client.wait());
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error().outer_code(), goaway_error(code)) << ended.error().to_string();
    auto request = run(runtime, get_text(client, "/hello"));
    EXPECT_FALSE(request);
  }
  {
    SCOPED_TRACE("silent");
    auto ends = loop.pair();  // the server end is held and never served
    Client client(loop.executor(), std::move(ends.client), loop.settings());
    auto start = std::chrono::steady_clock::now();
    auto ready = run(runtime, client.ready(200ms));
    ASSERT_FALSE(ready);
    EXPECT_EQ(ready.error().kind(), ErrorKind::TimedOut) << ready.error().to_string();
    EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
    // The connection ended with it: nothing of it is left waiting.
    auto ended = run(runtime, client.wait());
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error().kind(), ErrorKind::TimedOut);
  }
}

INSTANTIATE_TEST_SUITE_P(Over, ServerTest, ::testing::Values(Transport::Tcp, Transport::Tunnel),
                         transport_name);

}  // namespace
}  // namespace tarn::http2::testing
