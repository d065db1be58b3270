// Throughput of the gateway: one HTTP/1.1 connection moving a large body
// through the gateway and the link to the in-process device stand-in.
// Arguments: 0 = HTTP/2 over plain TCP, 1 = over the tunnel.
#include "support/upstream.hpp"
#include "tarn/client/gateway.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <charconv>
#include <cstring>
#include <future>

namespace tarn::client {
namespace {

using tcp = asio::ip::tcp;
// The ull suffix makes the shift 64-bit; the result is 268,435,456 bytes (256 MiB).
constexpr std::uint64_t kBody = 256ull << 20;

struct Stack {
  explicit Stack(bool tunnel) : upstream(runtime, {.tunnel = tunnel}) {
    link = upstream.link();
    GatewayOptions g;
    g.listen = tcp::endpoint(asio::ip::address_v4::loopback(), 0);
    gateway = Gateway::start(runtime.executor(), link, g).value();
    socket.connect({asio::ip::address_v4::loopback(), gateway->local_endpoint().port()});
  }
  ~Stack() { gateway->stop(); }

  // Reads one response head; the body length it announces.
  std::uint64_t read_head() {
    // read_until may read past the blank line; those first body bytes stay in `in` after the head
    // is consumed, and callers must count them.
    asio::read_until(socket, in, "\r\n\r\n");
    std::string head(asio::buffers_begin(in.data()), asio::buffers_end(in.data()));
    auto end = head.find("\r\n\r\n") + 4;
    in.consume(end);
    auto at = head.find("Content-Length: ");
    std::uint64_t n = 0;
    // The 16 skips "Content-Length: "; from_chars stops at the carriage return. Without the field
    // n stays 0.
    if (at != std::string::npos) std::from_chars(head.data() + at + 16, head.data() + end, n);
    return n;
  }

  rt::Runtime runtime{2, 1};
  client::testing::Upstream upstream;
  std::shared_ptr<TunnelLink> link;
  std::shared_ptr<Gateway> gateway;
  // Never run: the socket is used only with blocking calls.
  asio::io_context ctx;
  tcp::socket socket{ctx};
  asio::streambuf in;
};

void BM_GatewayGet(benchmark::State& state) {
  Stack s(state.range(0) != 0);
  std::vector<char> buf(1 << 20);
  std::string request = "GET /bytes?n=" + std::to_string(kBody) +
                        " HTTP/1.1\r\nHost: localhost\r\n\r\n";
  for (auto _ : state) {
    asio::write(s.socket, asio::buffer(request));
    auto left = s.read_head() - s.in.size();
    s.in.consume(s.in.size());
    while (left > 0)
      left -= s.socket.read_some(
          asio::buffer(buf.data(), std::min<std::uint64_t>(left, buf.size())));
  }
  state.SetBytesProcessed(std::int64_t(state.iterations() * kBody));
}

void BM_GatewayPut(benchmark::State& state) {
  Stack s(state.range(0) != 0);
  std::vector<char> block(1 << 20, 'x');
  std::string request = "PUT /echo HTTP/1.1\r\nHost: localhost\r\nContent-Length: " +
                        std::to_string(kBody) + "\r\n\r\n";
  for (auto _ : state) {
    asio::write(s.socket, asio::buffer(request));
    for (std::uint64_t sent = 0; sent < kBody; sent += block.size())
      asio::write(s.socket, asio::buffer(block));
    auto n = s.read_head();
    while (s.in.size() < n) asio::read(s.socket, s.in, asio::transfer_at_least(1));
    s.in.consume(n);
  }
  state.SetBytesProcessed(std::int64_t(state.iterations() * kBody));
}

// The same upload straight through the link, without the gateway.
class Zeros final : public http::Body {
 public:
  explicit Zeros(std::uint64_t n) : left_(n) {}
  Task<Result<std::size_t>> read(std::span<std::uint8_t> buf) override {
    // Capped by what is left, so once left_ reaches 0 every read returns 0.
    std::size_t k = std::size_t(std::min<std::uint64_t>(buf.size(), left_));
    std::memset(buf.data(), 'x', k);
    left_ -= k;
    co_return k;
  }
  // Shrinks with each read; it equals the whole body only before the first one.
  std::optional<std::uint64_t> length() const override { return left_; }

 private:
  std::uint64_t left_;
};

void BM_LinkPut(benchmark::State& state) {
  Stack s(state.range(0) != 0);
  for (auto _ : state) {
    // The coroutine uses `done` and `s` by reference; waiting on the future below keeps both alive
    // until the result is set. A failed send yields 0, which fails the 200 check.
    std::promise<int> done;
    rt::spawn(s.runtime.executor(), [&]() -> Task<void> {
      http::Request req;
      req.method = "PUT";
      req.target = "/echo";
      req.authority = "localhost";
      req.body = std::make_unique<Zeros>(kBody);
      auto r = co_await s.link->send(std::move(req), client::Replay{});
      done.set_value(r ? r->status : 0);
    });
    if (done.get_future().get() != 200) state.SkipWithError("upload failed");
  }
  state.SetBytesProcessed(std::int64_t(state.iterations() * kBody));
}

// Wall time is measured because much of the work happens on the runtime's threads, which the
// benchmark thread's CPU time would miss.
BENCHMARK(BM_LinkPut)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GatewayGet)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GatewayPut)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace tarn::client

BENCHMARK_MAIN();
