// The connection server at a lowered tunnel cap: which tunnel makes way for
// a new one. Tunnels that only ping go before tunnels at work, and a
// computer (its address while the door is open, its key once computers are
// paired) holding more than its share gives up its own.
#include "tarn/daemon/connection_server.hpp"

#include "tarn/http2/server.hpp"
#include "tarn/testing/tunnel_client.hpp"
#include "tarn/tunnel/connect.hpp"
#include "tarn/tunnel/noise_params.hpp"
#include "tarn/tunnel_http2/tunnel_http2.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <thread>

namespace tarn::daemon {
namespace {

using namespace std::chrono_literals;
using testing::TunnelClient;

struct NotFound : http::Handler {
  Task<http::Response> handle(http::Request) override {
    co_return http::simple_response(404, "not found");
  }
};

// A socket connected to `port` from `from` (an address of the loopback).
int connect_from(std::uint16_t port, const char* from) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in source{};
  source.sin_family = AF_INET;
  ::inet_pton(AF_INET, from, &source.sin_addr);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source), 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  return fd;
}

// A tunnel that sends the HTTP/2 preface and then a PING every 100 ms, and
// nothing else: alive, and asking for nothing.
class Pinger {
 public:
  Pinger(int fd, std::vector<std::uint8_t> server_key)
      : strand_(rt::make_strand(runtime_.executor())) {
    rt::spawn(strand_, run(fd, std::move(server_key), state_));
  }
  ~Pinger() {
    asio::post(strand_, [state = state_] {
      if (state->stream) state->stream->cancel();
    });
  }
  // Whether its tunnel is up (the handshake done) and not closed.
  bool up() const { return state_->up && !state_->closed; }
  bool closed() const { return state_->closed; }

 private:
  struct State {
    std::unique_ptr<http2::ByteStream> stream;
    std::atomic<bool> up{false}, closed{false};
  };

  static Task<void> read_until_closed(std::shared_ptr<State> state) {
    std::vector<std::uint8_t> buf(4096);
    for (;;) {
      auto n = co_await state->stream->read_some(buf);
      if (!n || *n == 0) break;
    }
    state->closed = true;
  }

  static Task<void> run(int fd, std::vector<std::uint8_t> key, std::shared_ptr<State> state) {
    asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
    socket.assign(asio::ip::tcp::v4(), fd);
    tunnel::TunnelOptions options;
    options.server_public_key = key;
    auto tunnel = co_await tunnel::open_tunnel(std::move(socket), options);
    if (!tunnel) {
      state->closed = true;
      co_return;
    }
    state->stream = tunnel_http2::byte_stream(std::move(*tunnel));
    std::string preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
    std::vector<std::uint8_t> out(preface.begin(), preface.end());
    // An empty SETTINGS, and the acknowledgement of the server's.
    const std::uint8_t settings[] = {0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 4, 1, 0, 0, 0, 0};
    out.insert(out.end(), std::begin(settings), std::end(settings));
    if (!co_await state->stream->write(out) || !co_await state->stream->flush()) co_return;
    state->up = true;
    rt::spawn(co_await asio::this_coro::executor, read_until_closed(state));
    const std::uint8_t ping[17] = {0, 0, 8, 6, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8};
    while (!state->closed) {
      if (!co_await state->stream->write(ping) || !co_await state->stream->flush()) break;
      asio::steady_timer pause(co_await asio::this_coro::executor, 100ms);
      (void)co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }

  rt::Runtime runtime_{1, 1};
  Executor strand_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

struct TunnelShares : ::testing::Test {
  rt::Runtime runtime{2, 1};
  tunnel::noise::Keypair keys = tunnel::noise::generate_keypair(tunnel::noise_params()).value();
  RwLock<tunnel::noise::Keypair> keypair{keys};
  std::uint16_t port = 0;

  // Serves with `limits`; no list of computers (the door open) unless
  // `listed` names some.
  void start(ServerLimits limits, std::vector<std::vector<std::uint8_t>> listed = {}) {
    std::vector<config::PairedComputer> list;
    for (auto& key : listed) {
      config::PairedComputer c;
      c.key = key;
      c.fingerprint = tunnel::key_fingerprint(key);
      list.push_back(std::move(c));
    }
    auto computers = std::make_shared<PairedComputers>(
        "computers.json",
        listed.empty() ? PairedComputers::State::OpenDoor : PairedComputers::State::Listed,
        std::move(list), PairingLimits{});
    auto acceptor = bind_listener(runtime.executor(), 0);
    ASSERT_TRUE(acceptor) << acceptor.error().report();
    port = acceptor->local_endpoint().port();
    rt::spawn_logged(
        runtime.executor(),
        [](asio::ip::tcp::acceptor a, Executor ex, RwLock<tunnel::noise::Keypair>& k,
           std::shared_ptr<PairedComputers> c, ServerLimits l) -> Task<Result<void>> {
          co_return co_await serve_connections(a, ex, k, std::move(c), std::make_shared<NotFound>(),
                                               l);
        }(std::move(*acceptor), runtime.executor(), keypair, std::move(computers), limits),
        "server errored");
  }

  // A tunnel from `from` (as the computer of `client_key`, a fresh key when
  // empty) with one request answered, or the failure.
  Result<std::unique_ptr<TunnelClient>> served(const char* from = "127.0.0.1",
                                               std::vector<std::uint8_t> client_key = {}) {
    TARN_TRY(auto client,
             TunnelClient::open(connect_from(port, from), keys.public_key, std::move(client_key)));
    TARN_TRY(auto reply, client->request("GET", "/x"));
    if (reply.status != 404) return Error::msg(fmt::format("status {}", reply.status));
    return client;
  }
  // Whether a new tunnel from `from` is turned away for want of a place.
  void expect_no_place(const char* from = "127.0.0.1", std::vector<std::uint8_t> client_key = {}) {
    auto refusal = TunnelClient::refusal(connect_from(port, from), keys.public_key,
                                         std::move(client_key));
    ASSERT_TRUE(refusal) << refusal.error().report();
    EXPECT_EQ(refusal->code, http2::kEnhanceYourCalm);
    EXPECT_EQ(refusal->reason, "too many connections: all 4 are in use");
  }
  static bool works(TunnelClient& client) {
    auto reply = client.request("GET", "/x");
    return reply && reply->status == 404;
  }
  template <class F>
  static bool eventually(F done, std::chrono::milliseconds limit = 5s) {
    for (auto waited = 0ms; waited < limit && !done(); waited += 10ms) {
      std::this_thread::sleep_for(10ms);
    }
    return done();
  }
};

TEST_F(TunnelShares, PingingTunnelsMakeWayAndTheTunnelsAtWorkStay) {
  // All from one address with the door open, as one computer: only what
  // the tunnels do tells them apart.
  ServerLimits limits;
  limits.max_tunnels = 4;
  limits.tunnel_idle_evictable = 1h;  // a tunnel that has worked keeps its place here
  limits.tunnel_first_request = 300ms;
  start(limits);
  auto worker = served();
  ASSERT_TRUE(worker) << worker.error().report();
  std::vector<std::unique_ptr<Pinger>> pingers;
  for (int i = 0; i < 3; ++i) {
    pingers.push_back(std::make_unique<Pinger>(connect_from(port, "127.0.0.1"), keys.public_key));
  }
  ASSERT_TRUE(eventually([&] {
    return std::all_of(pingers.begin(), pingers.end(), [](auto& p) { return p->up(); });
  }));
  std::this_thread::sleep_for(400ms);  // past the time given for a first request
  // Each new tunnel takes a pinging one's place; the worker keeps its own.
  std::vector<std::unique_ptr<TunnelClient>> newcomers;
  for (int i = 0; i < 3; ++i) {
    auto newcomer = served();
    ASSERT_TRUE(newcomer) << i << ": " << newcomer.error().report();
    newcomers.push_back(std::move(*newcomer));
    EXPECT_TRUE(works(**worker)) << i;
  }
  EXPECT_TRUE(eventually([&] {
    return std::all_of(pingers.begin(), pingers.end(), [](auto& p) { return p->closed(); });
  }));
  // With every place held by a tunnel at work, none makes way.
  expect_no_place();
  EXPECT_TRUE(works(**worker));
  for (auto& n : newcomers) EXPECT_TRUE(works(*n));
}

TEST_F(TunnelShares, AnAddressOverItsShareMakesWayForAnother) {
  ServerLimits limits;
  limits.max_tunnels = 4;
  limits.computer_tunnels = 2;
  limits.tunnel_idle_evictable = 1h;
  limits.tunnel_first_request = 1h;  // nobody is idle: only the share decides
  start(limits);
  std::vector<std::unique_ptr<TunnelClient>> hog;
  for (int i = 0; i < 4; ++i) {
    auto t = served("127.0.0.2");
    ASSERT_TRUE(t) << t.error().report();
    hog.push_back(std::move(*t));
  }
  // Below the cap it could hold them all; at the cap, the one of its
  // tunnels that worked least recently goes, though it works.
  for (int i = 1; i < 4; ++i) ASSERT_TRUE(works(*hog[i]));
  auto other = served("127.0.0.3");
  ASSERT_TRUE(other) << other.error().report();
  EXPECT_FALSE(works(*hog[0]));
  ASSERT_TRUE(works(*hog[2]));
  ASSERT_TRUE(works(*hog[3]));
  auto third = served("127.0.0.4");
  ASSERT_TRUE(third) << third.error().report();
  EXPECT_FALSE(works(*hog[1]));
  // At its share, it keeps what it holds, and neither it nor anyone else
  // gets more.
  expect_no_place("127.0.0.5");
  expect_no_place("127.0.0.2");
  EXPECT_TRUE(works(*hog[2]));
  EXPECT_TRUE(works(*hog[3]));
  EXPECT_TRUE(works(**other));
  EXPECT_TRUE(works(**third));
}

TEST_F(TunnelShares, PairedComputersOnOneAddressHaveSharesOfTheirOwn) {
  // Once computers are paired, a computer is its key: two on one address
  // (behind one router, say) are told apart.
  auto a = tunnel::noise::generate_keypair(tunnel::noise_params()).value();
  auto b = tunnel::noise::generate_keypair(tunnel::noise_params()).value();
  ServerLimits limits;
  limits.max_tunnels = 4;
  limits.computer_tunnels = 2;
  limits.tunnel_idle_evictable = 1h;
  limits.tunnel_first_request = 1h;
  start(limits, {a.public_key, b.public_key});
  std::vector<std::unique_ptr<TunnelClient>> of_a;
  for (int i = 0; i < 3; ++i) {
    auto t = served("127.0.0.1", a.private_key);
    ASSERT_TRUE(t) << t.error().report();
    of_a.push_back(std::move(*t));
  }
  auto first_of_b = served("127.0.0.1", b.private_key);
  ASSERT_TRUE(first_of_b) << first_of_b.error().report();
  // At the cap, a (3 > 2) makes way for b's second tunnel; b (2) then
  // holds its share, and its third tunnel finds no place.
  auto second_of_b = served("127.0.0.1", b.private_key);
  ASSERT_TRUE(second_of_b) << second_of_b.error().report();
  EXPECT_FALSE(works(*of_a[0]));
  expect_no_place("127.0.0.1", b.private_key);
  EXPECT_TRUE(works(*of_a[1]));
  EXPECT_TRUE(works(*of_a[2]));
  EXPECT_TRUE(works(**first_of_b));
}

}  // namespace
}  // namespace tarn::daemon
