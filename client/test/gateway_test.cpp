// The gateway between a raw HTTP/1.x client and an HTTP/2 stand-in for the
// device: message semantics, streaming both ways, back-pressure, and what
// happens when either side goes away.
#include "tarn/client/gateway.hpp"
#include "support/upstream.hpp"
#include "tarn/client/http1_mapping.hpp"
#include "tarn/http2/server.hpp"
#include "tarn/tunnel_http2/tunnel_http2.hpp"

#include <gtest/gtest.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include "tarn/base/platform/tcp.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

namespace tarn::client {
namespace {

using namespace std::chrono_literals;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Response = bhttp::response<bhttp::string_body>;

// The client side: a blocking socket driven from the test thread.
class RawClient {
 public:
  // A receive_buffer of 0 leaves the system's default. Any other size is set between open and
  // connect, because TCP settles its window scaling during the handshake.
  explicit RawClient(std::uint16_t port, int receive_buffer = 0) : socket_(ctx_) {
    socket_.open(tcp::v4());
    if (receive_buffer) socket_.set_option(asio::socket_base::receive_buffer_size(receive_buffer));
    socket_.connect({asio::ip::address_v4::loopback(), port});
  }
  void send(std::string_view bytes) { asio::write(socket_, asio::buffer(bytes)); }
  // Pass head as true for the answer to a HEAD request: its Content-Length counts bytes that never
  // follow, and without the skip the parser would wait for them.
  Response read(bool head = false) {
    bhttp::response_parser<bhttp::string_body> parser;
    // Beast's parser otherwise fails with an error once a body passes its default limit.
    parser.body_limit(boost::none);
    parser.skip(head);
    // One read may take in bytes of the next answer as well. They stay in buffer_ for the next
    // call, which is what lets pipelined answers be read one by one.
    bhttp::read(socket_, buffer_, parser);
    return parser.release();
  }
  // Reads until the gateway closes the connection; what came.
  std::string read_to_end() {
    // Starts with what an earlier read() took from the socket but did not parse, so no byte goes
    // missing between the two ways of reading.
    std::string out(static_cast<const char*>(buffer_.data().data()), buffer_.size());
    buffer_.clear();
    boost::system::error_code ec;
    char b[65536];
    for (;;) {
      auto n = socket_.read_some(asio::buffer(b), ec);
      // A reset ends the loop just as an orderly close does; the bytes that came before it are
      // still returned.
      if (ec) break;
      out.append(b, n);
    }
    return out;
  }
  // Blocks until a byte or an error arrives. It looks at the socket alone and not at buffer_, and
  // a byte that does arrive is consumed and makes the result false. A reset counts as closed,
  // since TCP may send one when a socket is closed with unread input.
  bool closed_by_peer() {
    boost::system::error_code ec;
    char b;
    socket_.read_some(asio::buffer(&b, 1), ec);
    return ec == asio::error::eof || ec == asio::error::connection_reset;
  }
  tcp::socket& socket() { return socket_; }

 private:
  asio::io_context ctx_;
  tcp::socket socket_;
  beast::flat_buffer buffer_;
};

// The extra text goes in unchanged before the blank line that ends the header, so each field in it
// has to bring its own CRLF.
std::string get(std::string target, std::string extra = "") {
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "\r\n";
}

// Over HTTP/2 on plain TCP (false) and over the tunnel (true).
struct GatewayTest : ::testing::TestWithParam<bool> {
  rt::Runtime runtime{2, 2};
  client::testing::Upstream upstream{runtime, {.tunnel = GetParam()}};
  std::shared_ptr<TunnelLink> link;
  std::shared_ptr<Gateway> gateway;
  std::uint16_t port = 0;

  void SetUp() override {
    LinkOptions options;
    options.first_retry = 50ms;
    options.max_retry = 200ms;
    link = upstream.link(options);
    GatewayOptions g;
    // Port 0 lets the system pick a free port; the real one is read back from local_endpoint()
    // below.
    g.listen = tcp::endpoint(asio::ip::address_v4::loopback(), 0);
    auto started = Gateway::start(runtime.executor(), link, g);
    ASSERT_TRUE(started) << started.error().report();
    gateway = *started;
    port = gateway->local_endpoint().port();
  }
  // The gateway stops first, so that it takes no new work to a link that is closing. The close is
  // a coroutine and has to run on the runtime; the promise holds the test thread until it is done,
  // before any member is destroyed.
  void TearDown() override {
    gateway->stop();
    std::promise<void> closed;
    rt::spawn(runtime.executor(), [&]() -> Task<void> {
      co_await link->close();
      closed.set_value();
    });
    closed.get_future().get();
  }
  // Polls f every 5 ms. The condition is tried before the clock is looked at, so f runs at least
  // once, and the result is false only when f was still false past the limit.
  template <class F>
  static bool eventually(F f, std::chrono::milliseconds limit = 5s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!f()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }
};

// A device that turns the tunnel away: every request is told what it said,
// a page for browsers and text for the rest, and not that the device did
// not answer.
TEST_P(GatewayTest, ATunnelTurnedAwayIsAnsweredWithTheDevicesReason) {
  GatewayOptions options;
  options.listen = tcp::endpoint(asio::ip::address_v4::loopback(), 0);
  options.unreachable_hint = "Is it switched on?";
  options.not_paired_hint = "Pair it: tarn pair --name phone";
  auto told = Gateway::start(runtime.executor(), link, options).value();
  struct Case {
    const char* name;
    std::uint32_t code;
    std::string reason;
    bool browser;
    int status;
    std::string says;
    std::string hint;  // empty: none
  };
  const std::string not_paired(tunnel_http2::NOT_PAIRED_REASON);
  for (const auto& c : std::vector<Case>{
           {"not paired, browser", tunnel_http2::NOT_PAIRED_ERROR_CODE, not_paired, true, 403,
            "the device does not accept this computer", options.not_paired_hint},
           {"not paired, WebDAV client", tunnel_http2::NOT_PAIRED_ERROR_CODE, not_paired, false,
            403, "the device does not accept this computer", options.not_paired_hint},
           {"busy", http2::kEnhanceYourCalm, "too many connections", false, 503,
            "the device is busy", ""},
           {"other", 0x2, "internal", true, 502, "the device turned the connection away", ""},
       }) {
    SCOPED_TRACE(c.name);
    upstream.refuse(c.code, c.reason);
    std::this_thread::sleep_for(250ms);        // past the link's wait after the last refusal
    for (int round = 0; round < 2; ++round) {  // the attempt's answer, then the one that stands
      RawClient client(told->local_endpoint().port());
      client.send(get("/status/204", c.browser ? "Accept: text/html,*/*;q=0.8\r\n" : ""));
      auto r = client.read();
      EXPECT_EQ(r.result_int(), c.status) << r.body();
      EXPECT_EQ(r[bhttp::field::content_type],
                c.browser ? "text/html; charset=utf-8" : "text/plain; charset=utf-8");
      EXPECT_NE(r.body().find(c.says), std::string::npos) << r.body();
      EXPECT_NE(r.body().find(c.reason), std::string::npos) << r.body();
      EXPECT_EQ(r.body().find("did not answer"), std::string::npos) << r.body();
      EXPECT_EQ(r.body().find("Is it switched on?"), std::string::npos) << r.body();
      if (!c.hint.empty()) {
        EXPECT_NE(r.body().find(c.hint), std::string::npos) << r.body();
      }
      EXPECT_EQ(r["Retry-After"], c.status == 503 ? "5" : "");
      EXPECT_EQ(r["Cache-Control"], "no-store");
      EXPECT_EQ(r["Content-Security-Policy"], std::string(kOwnPagePolicy));
      EXPECT_EQ(r["X-Content-Type-Options"], "nosniff");
    }
  }
  upstream.admit();
  std::this_thread::sleep_for(250ms);
  RawClient client(told->local_endpoint().port());
  client.send(get("/status/204"));
  EXPECT_EQ(client.read().result_int(), 204);
  told->stop();
}

TEST_P(GatewayTest, LargeDownloadKeepsItsLengthAndBytes) {
  RawClient c(port);
  c.send(get("/bytes?n=8388608"));
  auto r = c.read();
  EXPECT_EQ(r.result_int(), 200);
  EXPECT_EQ(r[bhttp::field::content_length], "8388608");
  EXPECT_FALSE(r.chunked());
  // Compared inside EXPECT_TRUE because EXPECT_EQ would print both 8 MiB strings on a mismatch.
  EXPECT_TRUE(r.body() == client::testing::pattern_string(8388608));
}

TEST_P(GatewayTest, BodiesWithoutLengthAreChunked) {
  RawClient c(port);
  c.send(get("/bytes?n=300001&chunked"));
  auto r = c.read();
  EXPECT_TRUE(r.chunked());
  EXPECT_EQ(r.count(bhttp::field::content_length), 0u);
  EXPECT_EQ(r.body(), client::testing::pattern_string(300001));
  // And the connection goes on.
  c.send(get("/bytes?n=3"));
  EXPECT_EQ(c.read().body(), client::testing::pattern_string(3));
}

TEST_P(GatewayTest, ChunkedUploadArrivesWithoutLength) {
  RawClient c(port);
  c.send(
      "PUT /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n"
      "5\r\nhello\r\n1;ext=1\r\n \r\n6\r\nworld!\r\n0\r\n\r\n");
  auto r = c.read();
  EXPECT_EQ(r.result_int(), 200);
  std::uint64_t sum = 0;
  for (char ch : std::string("hello world!")) sum = sum * 31 + std::uint8_t(ch);
  EXPECT_EQ(r.body(), "size=12 sum=" + std::to_string(sum));
  auto seen = upstream.last_request();
  ASSERT_TRUE(seen);
  EXPECT_FALSE(seen->headers.contains("content-length"));
  EXPECT_FALSE(seen->headers.contains("transfer-encoding"));
}

TEST_P(GatewayTest, ExpectContinueComesBeforeTheBody) {
  RawClient c(port);
  c.send(
      "PUT /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n");
  auto interim = c.read();
  EXPECT_EQ(interim.result_int(), 100);
  c.send("abcd");
  auto r = c.read();
  EXPECT_EQ(r.result_int(), 200);
  EXPECT_TRUE(r.body().starts_with("size=4 ")) << r.body();
  EXPECT_EQ(upstream.last_request()->headers.get("content-length"), "4");
  EXPECT_FALSE(upstream.last_request()->headers.contains("expect"));
}

TEST_P(GatewayTest, AnswersWithoutBodiesKeepTheConnectionInStep) {
  RawClient c(port);
  c.send("HEAD /bytes?n=1000 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  auto head = c.read(true);
  EXPECT_EQ(head.result_int(), 200);
  EXPECT_EQ(head[bhttp::field::content_length], "1000");
  for (int status : {204, 304}) {
    c.send(get("/status/" + std::to_string(status)));
    auto r = c.read();
    EXPECT_EQ(r.result_int(), status);
    EXPECT_EQ(r.count(bhttp::field::content_length), 0u) << status;
    EXPECT_FALSE(r.chunked()) << status;
    EXPECT_EQ(r[bhttp::field::etag], "\"v1\"");
  }
  // Any stray byte from the answers above would garble this one.
  c.send(get("/bytes?n=10"));
  EXPECT_EQ(c.read().body(), client::testing::pattern_string(10));
}

TEST_P(GatewayTest, HostBecomesTheAuthorityAndHopByHopFieldsStay) {
  RawClient c(port);
  // Connection names X-Private, which makes that field hop-by-hop like Keep-Alive: both end at the
  // gateway. Depth is an ordinary field and has to pass, as does a method outside the common ones.
  c.send("PROPFIND /echo HTTP/1.1\r\nHost: localhost:" + std::to_string(port) +
         "\r\nConnection: X-Private\r\nX-Private: 1\r\nKeep-Alive: 5\r\nDepth: 1\r\n"
         "Content-Length: 0\r\n\r\n");
  EXPECT_EQ(c.read().result_int(), 200);
  auto seen = upstream.last_request();
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->method, "PROPFIND");
  // The authority keeps the port as the client wrote it, and the Host field itself is gone, as the
  // loop below checks.
  EXPECT_EQ(seen->authority, "localhost:" + std::to_string(port));
  EXPECT_EQ(seen->target, "/echo");
  EXPECT_EQ(seen->headers.get("depth"), "1");
  EXPECT_EQ(seen->headers.get("via"), "1.1 tarn");
  for (const char* gone : {"x-private", "keep-alive", "connection", "host"}) {
    EXPECT_FALSE(seen->headers.contains(gone)) << gone;
  }
}

TEST_P(GatewayTest, PipelinedRequestsAreAnsweredInOrder) {
  RawClient c(port);
  // All three requests are in the gateway's hands before any answer is read. The answers differ in
  // size and status, so a swapped pair would fail the checks.
  c.send(get("/bytes?n=100000") + get("/status/204") + get("/bytes?n=7&chunked"));
  EXPECT_EQ(c.read().body().size(), 100000u);
  EXPECT_EQ(c.read().result_int(), 204);
  EXPECT_EQ(c.read().body(), client::testing::pattern_string(7));
}

TEST_P(GatewayTest, Http10ClientsGetABodyEndedByTheClose) {
  RawClient c(port);
  // HTTP/1.0 knows no chunked coding and this body has no announced length, so the close is the
  // only mark of its end. The raw bytes are read here because a parser would hide the framing.
  c.send("GET /bytes?n=5000&chunked HTTP/1.0\r\n\r\n");
  auto raw = c.read_to_end();
  auto split = raw.find("\r\n\r\n");
  ASSERT_NE(split, std::string::npos);
  EXPECT_TRUE(raw.starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_NE(raw.find("Connection: close"), std::string::npos);
  EXPECT_EQ(raw.find("Transfer-Encoding"), std::string::npos);
  // Skips the four bytes of the blank line; what follows must be the bare body with no chunk sizes
  // in it.
  EXPECT_EQ(raw.substr(split + 4), client::testing::pattern_string(5000));
}

TEST_P(GatewayTest, BrokenRequestsAreRefusedAndClosed) {
  for (std::string bad : std::vector<std::string>{
           "NOT HTTP AT ALL\r\n\r\n",
           "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1\r\nTransfer-Encoding: "
           "chunked\r\n\r\n",
           "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX: " + std::string(70000, 'a') + "\r\n\r\n",
           "GET / HTTP/1.1\r\n\r\n"}) {
    RawClient c(port);
    c.send(bad);
    auto raw = c.read_to_end();
    EXPECT_TRUE(raw.starts_with("HTTP/1.1 4")) << raw.substr(0, 60);
    EXPECT_NE(raw.find("Connection: close"), std::string::npos) << raw.substr(0, 60);
  }
}

TEST_P(GatewayTest, ForeignHostNamesAreRefused) {
  RawClient c(port);
  c.send("GET /echo HTTP/1.1\r\nHost: rebound.example\r\n\r\n");
  EXPECT_EQ(c.read().result_int(), 421);
  EXPECT_FALSE(upstream.last_request());
}

TEST_P(GatewayTest, AnEarlyAnswerEndsTheUploadAndTheConnection) {
  RawClient c(port);
  // Of the 100000000 bytes announced only 200000 are sent. After the early answer the gateway
  // cannot tell where a next request would begin without taking in the rest, so the connection has
  // to end.
  c.send("PUT /early HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100000000\r\n\r\n");
  c.send(std::string(200000, 'x'));
  auto r = c.read();
  EXPECT_EQ(r.result_int(), 403);
  EXPECT_EQ(r[bhttp::field::connection], "close");
  EXPECT_TRUE(c.closed_by_peer());
}

TEST_P(GatewayTest, SlowReadersHoldBackTheDevice) {
  // The small receive buffer keeps the client's own socket from hiding much of the 256 MiB body.
  RawClient c(port, 64 * 1024);
  c.send(get("/bytes?n=268435456"));
  // Nothing is read: what the device produced stays within the HTTP/2
  // windows, the gateway's buffer and the sockets' buffers.
  ASSERT_TRUE(eventually([&] { return upstream.produced() > 0; }));
  // Production stops (however long a loaded machine takes to get there)...
  std::uint64_t first = 0;
  // Samples every 300 ms until two samples in a row are equal, for at most 30 rounds or about 9 s.
  for (int i = 0; i < 30 && upstream.produced() != first; ++i) {
    first = upstream.produced();
    std::this_thread::sleep_for(300ms);
  }
  EXPECT_EQ(upstream.produced(), first);
  // ...well short of the body.
  EXPECT_LT(first, 16u << 20);
  // A client that leaves ends the device's stream.
  c.socket().close();
  EXPECT_TRUE(eventually([&] { return upstream.live_bodies() == 0; }));
}

TEST_P(GatewayTest, UploadsWaitForTheDeviceToRead) {
  RawClient c(port);
  constexpr std::size_t kTotal = 64 << 20;
  c.send("PUT /hold HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(kTotal) +
         "\r\n\r\n");
  c.socket().non_blocking(true);
  std::string block(1 << 16, 'u');
  std::size_t sent = 0;
  auto quiet_since = std::chrono::steady_clock::now();
  while (sent < kTotal && std::chrono::steady_clock::now() - quiet_since < 300ms) {
    boost::system::error_code ec;
    auto n = c.socket().write_some(
        asio::buffer(block.data(), std::min(block.size(), kTotal - sent)), ec);
    if (ec == asio::error::would_block) {
      std::this_thread::sleep_for(5ms);
      continue;
    }
    ASSERT_FALSE(ec) << ec.message();
    sent += n;
    quiet_since = std::chrono::steady_clock::now();
  }
  EXPECT_LT(sent, 24u << 20) << "the gateway took the body faster than the device read it";
  EXPECT_EQ(upstream.consumed(), 0u);
  upstream.release();
  c.socket().non_blocking(false);
  while (sent < kTotal)
    sent += asio::write(c.socket(),
                        asio::buffer(block.data(), std::min(block.size(), kTotal - sent)));
  auto r = c.read();
  EXPECT_EQ(r.result_int(), 200);
  EXPECT_TRUE(r.body().starts_with("size=" + std::to_string(kTotal) + " ")) << r.body();
}

TEST_P(GatewayTest, ADeviceThatIsGoneGetsA502UntilItIsBack) {
  {
    RawClient c(port);
    c.send(get("/status/204"));
    EXPECT_EQ(c.read().result_int(), 204);
  }
  upstream.stop();
  {
    RawClient c(port);
    c.send(get("/status/204"));
    auto r = c.read();
    EXPECT_EQ(r.result_int(), 502);
    EXPECT_NE(r.body().find("the device did not answer"), std::string::npos) << r.body();
    // The gateway's own answer keeps the connection usable.
    c.send(get("/status/204"));
    EXPECT_EQ(c.read().result_int(), 502);
  }
  upstream.start();
  RawClient c(port);
  // Sent once, with no retry: the first request after the return has to succeed, whatever state
  // the failed attempts left the link in.
  c.send(get("/bytes?n=10"));
  auto r = c.read();
  EXPECT_EQ(r.result_int(), 200);
  EXPECT_EQ(r.body(), client::testing::pattern_string(10));
}

TEST_P(GatewayTest, TheNextRequestAfterADropSucceeds) {
  RawClient c(port);
  c.send(get("/bytes?n=10"));
  EXPECT_EQ(c.read().result_int(), 200);
  // The client's connection stays the same through all three cuts, so a drop on the device's side
  // must not show on this one, and recovery has to work repeatedly.
  for (int i = 0; i < 3; ++i) {
    upstream.cut_connections();
    c.send(get("/bytes?n=10"));
    auto r = c.read();
    EXPECT_EQ(r.result_int(), 200) << "round " << i << ": " << r.body();
  }
}

// A relay between the link and the stand-in that can stop passing bytes on:
// a device that went silent without closing anything (the relay's sockets
// still acknowledge what arrives, as a dead Wi-Fi link's last hop does not,
// so only the HTTP/2 PING can tell).
class Gate {
 public:
  explicit Gate(std::uint16_t target)
      : target_(target), acceptor_(ctx_, {asio::ip::address_v4::loopback(), 0}) {
    port_ = acceptor_.local_endpoint().port();
    accepting_ = std::thread([this] { accept_loop(); });
  }
  ~Gate() {
    stop_ = true;
    // A connection to ourselves wakes the blocking accept.
    {
      tcp::socket wake(ctx_);
      boost::system::error_code ignored;
      wake.connect({asio::ip::address_v4::loopback(), port_}, ignored);
      accepting_.join();
    }
    {
      std::lock_guard lock(mutex_);
      for (auto& s : sockets_) platform::shutdown_socket(s->native_handle());
    }
    for (auto& t : threads_) t.join();
  }
  std::uint16_t port() const { return port_; }
  void pause() { paused_ = true; }
  void resume() { paused_ = false; }

 private:
  void accept_loop() {
    while (!stop_) {
      auto client = std::make_shared<tcp::socket>(ctx_);
      boost::system::error_code ec;
      acceptor_.accept(*client, ec);
      if (ec || stop_) return;
      auto up = std::make_shared<tcp::socket>(ctx_);
      up->connect({asio::ip::address_v4::loopback(), target_}, ec);
      if (ec) continue;
      std::lock_guard lock(mutex_);
      sockets_.push_back(client);
      sockets_.push_back(up);
      threads_.emplace_back([this, client, up] { pump(*client, *up); });
      threads_.emplace_back([this, client, up] { pump(*up, *client); });
    }
  }
  // Each socket is read by one pump and written by the other: blocking
  // calls on the system's socket, never the same operation twice at once.
  void pump(tcp::socket& from, tcp::socket& to) {
    std::vector<char> buf(65536);
    boost::system::error_code ec;
    for (;;) {
      std::size_t n = from.read_some(asio::buffer(buf), ec);
      if (ec || n == 0) break;
      while (paused_ && !stop_) std::this_thread::sleep_for(5ms);
      if (stop_ || asio::write(to, asio::buffer(buf.data(), n), ec) != n || ec) break;
    }
    to.shutdown(tcp::socket::shutdown_send, ec);
  }

  std::uint16_t target_;
  asio::io_context ctx_;  // never run: the sockets are used blocking
  tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::atomic<bool> paused_{false}, stop_{false};
  std::mutex mutex_;
  std::vector<std::shared_ptr<tcp::socket>> sockets_;
  std::thread accepting_;
  std::vector<std::thread> threads_;  // the pumps, two per connection
};

// Names the step a test is at when it has taken far too long, and ends the
// program: the test's own reads have no deadline, and a hang that ctest
// kills says nothing about where it was.
class Watchdog {
 public:
  explicit Watchdog(std::chrono::seconds limit)
      : thread_([this, limit] {
          std::unique_lock lock(mutex_);
          // With the predicate, a spurious wake-up does not end the wait, and a done_ set before
          // the wait begins is still seen.
          if (!done_cv_.wait_for(lock, limit, [this] { return done_; })) {
            std::fprintf(stderr, "still at \"%s\" after %lld s\n", step_.load(),
                         static_cast<long long>(limit.count()));
            std::abort();
          }
        }) {}
  ~Watchdog() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    done_cv_.notify_one();
    thread_.join();
  }
  // Stores only the pointer, so the name has to outlive the watchdog; string literals do.
  void step(const char* name) { step_ = name; }

 private:
  std::atomic<const char*> step_{"start"};
  std::mutex mutex_;
  std::condition_variable done_cv_;
  bool done_ = false;
  // Declared last so that it starts after the mutex, the condition variable and the flag it uses
  // have been built.
  std::thread thread_;
};

// Short liveness deadlines, so that the test sees in a moment what takes
// 15 s with the real ones.
TEST(Silence, WaitingRequestsGetA504AndTheLinkComesBack) {
  Watchdog watchdog(90s);
  rt::Runtime runtime{2, 2};
  client::testing::Upstream upstream{runtime};
  Gate gate(upstream.port());
  LinkOptions options;
  options.first_retry = 50ms;
  options.max_retry = 200ms;
  options.http2.ping_after = 100ms;
  options.http2.ping_timeout = 300ms;
  options.ready_timeout = 300ms;
  auto events = std::make_shared<std::vector<LinkEvent>>();
  auto events_mutex = std::make_shared<std::mutex>();
  auto gate_port = gate.port();
  TunnelLink::Connector connect =
      [gate_port]() -> Task<Result<std::unique_ptr<http2::ByteStream>>> {
    return [](std::uint16_t port) -> Task<Result<std::unique_ptr<http2::ByteStream>>> {
      tcp::socket socket(co_await asio::this_coro::executor);
      auto [ec] = co_await socket.async_connect({asio::ip::address_v4::loopback(), port},
                                                asio::as_tuple(asio::use_awaitable));
      if (ec) co_return io_error(ec).context("failed to connect");
      co_return http2::make_byte_stream(std::move(socket));
    }(gate_port);
  };
  auto link = TunnelLink::create(runtime.executor(), connect, options,
                                 [events, events_mutex](const LinkEvent& e) {
                                   std::lock_guard lock(*events_mutex);
                                   events->push_back(e);
                                 });
  GatewayOptions g;
  g.listen = tcp::endpoint(asio::ip::address_v4::loopback(), 0);
  auto gateway = Gateway::start(runtime.executor(), link, g).value();
  auto port = gateway->local_endpoint().port();
  watchdog.step("first request");
  {
    RawClient c(port);
    c.send(get("/status/204"));
    EXPECT_EQ(c.read().result_int(), 204);
  }

  // A download under way when the device goes silent ends short...
  watchdog.step("download start");
  RawClient download(port);
  download.send(get("/bytes?n=67108864"));
  char first[65536];
  asio::read(download.socket(), asio::buffer(first));
  gate.pause();
  watchdog.step("download end after the pause");
  auto got = download.read_to_end().size() + sizeof first;
  EXPECT_LT(got, 67108864u);

  // ...and a request that waits gets the gateway's 504, not sent again.
  watchdog.step("request while silent");
  {
    RawClient c(port);
    c.send(get("/status/204"));
    auto r = c.read();
    EXPECT_EQ(r.result_int(), 504) << r.body();
    EXPECT_NE(r.body().find("the device stopped answering"), std::string::npos) << r.body();
  }
  {
    std::lock_guard lock(*events_mutex);
    auto lost = std::find_if(events->begin(), events->end(),
                             [](const auto& e) { return e.kind == LinkEvent::Kind::Lost; });
    ASSERT_NE(lost, events->end());
    EXPECT_EQ(lost->error->kind(), ErrorKind::TimedOut) << lost->error->to_string();
  }

  gate.resume();
  watchdog.step("requests after the resume");
  int status = 0;
  for (int i = 0; i < 100 && status != 204; ++i) {
    RawClient c(port);
    c.send(get("/status/204"));
    status = c.read().result_int();
  }
  EXPECT_EQ(status, 204);
  watchdog.step("close");
  gateway->stop();
  std::promise<void> closed;
  rt::spawn(runtime.executor(), [&]() -> Task<void> {
    co_await link->close();
    closed.set_value();
  });
  closed.get_future().get();
  watchdog.step("teardown");
}

// Runs every GatewayTest twice, with the parameter false and true, and puts Plain or Tunnel in the
// test's name instead of an index.
INSTANTIATE_TEST_SUITE_P(Both, GatewayTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Tunnel" : "Plain"; });

}  // namespace
}  // namespace tarn::client
