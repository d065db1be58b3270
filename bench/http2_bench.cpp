// HTTP/2 throughput (GET and PUT of 1 GiB through server and client in one
// process, over loopback TCP and over the encrypted tunnel) beside the
// transport's own throughput and the tunnel codec's in the same run, and the
// server's resident memory per idle and per busy connection.
//
//   tarn_bench_http2 [--benchmark_filter=...]
#include "tarn/base/http.hpp"
#include "tarn/base/runtime.hpp"
#include "tarn/http2/client.hpp"
#include "tarn/http2/server.hpp"
#include "tarn/tunnel/encrypted_stream.hpp"
#include "tarn/tunnel/noise/handshake_state.hpp"
#include "tarn/tunnel/noise_params.hpp"
#include "tarn/tunnel/snowfall.hpp"
#include "tarn/tunnel/testing/transport_pair.hpp"
#include "tarn/tunnel_http2/tunnel_http2.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>
#include <cstring>
#include <deque>
#include <fstream>
#include <future>
#include <random>
#include <string>
#include <thread>

namespace {

using namespace tarn;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

constexpr std::uint64_t kGiB = 1ull << 30;

// CPU time of the whole process (every thread), in seconds. On a shared
// machine real time mostly measures the neighbours; CPU per GiB measures us.
double process_cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto sec = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  // User and kernel time together, since socket work is spent largely in the kernel. 2 s and
  // 500000 µs count as 2.5.
  return sec(u.ru_utime) + sec(u.ru_stime);
}

// Reports bytes/s and the process's CPU milliseconds per GiB moved.
struct CpuMeter {
  benchmark::State& state;
  // Counting starts where the meter is created, so benchmarks create it after their set-up. It is
  // also destroyed before the objects declared ahead of it, which keeps their teardown out of the
  // figure.
  double start = process_cpu_seconds();
  ~CpuMeter() {
    double used = process_cpu_seconds() - start;
    // Holds only if each iteration moves exactly 1 GiB, as every benchmark with a meter does.
    state.SetBytesProcessed(std::int64_t(state.iterations() * kGiB));
    if (state.iterations() > 0) {
      // One iteration is one GiB: 4.5 s of CPU over 3 iterations gives 1500.
      state.counters["cpu_ms_per_GiB"] = used * 1000 / double(state.iterations());
    }
  }
};

// 1 MiB of random bytes, so that a compressing transport gains nothing.
const std::vector<std::uint8_t>& noise() {
  // Built on the first call; the language runs this initialisation once even if several threads
  // arrive together, and afterwards the bytes are only read.
  static const std::vector<std::uint8_t> bytes = [] {
    std::vector<std::uint8_t> v(1 << 20);
    std::mt19937_64 rng(42);
    for (auto& b : v) b = std::uint8_t(rng());
    return v;
  }();
  return bytes;
}

// `size` bytes copied out of noise(), as a file in the page cache would be.
class NoiseBody final : public http::Body {
 public:
  explicit NoiseBody(std::uint64_t size) : size_(size) {}
  Task<Result<std::size_t>> read(std::span<std::uint8_t> buf) override {
    const auto& src = noise();
    std::size_t at = std::size_t(pos_ % src.size());
    std::size_t n = std::size_t(
        std::min<std::uint64_t>({buf.size(), size_ - pos_, src.size() - at}));
    std::memcpy(buf.data(), src.data() + at, n);
    pos_ += n;
    co_return n;
  }
  std::optional<std::uint64_t> length() const override {
    if (size_ == ~0ull) return std::nullopt;
    return size_;
  }

 private:
  std::uint64_t size_;
  std::uint64_t pos_ = 0;
};

// Reads to the end into one 64 KiB buffer and returns the byte count; a failed read comes back as
// the error, without the partial count.
Task<Result<std::uint64_t>> discard(http::Body& body) {
  std::vector<std::uint8_t> buf(1 << 16);
  std::uint64_t total = 0;
  for (;;) {
    auto n = co_await body.read(buf);
    if (!n) co_return std::move(n).error();
    if (*n == 0) co_return total;
    total += *n;
  }
}

// GET /bytes/<n>: n bytes. PUT /sink: reads the body, answers 204.
// GET /endless: never ends. PUT /hold: never reads, never answers.
class BenchHandler final : public http::Handler {
 public:
  Task<http::Response> handle(http::Request req) override {
    auto path = req.path();
    http::Response r;
    if (path.starts_with("/bytes/")) {
      // Drops the 7 characters of "/bytes/", so "/bytes/1073741824" makes a body of 1 GiB. The
      // rest has to be a number, as stoull throws otherwise.
      r.body = std::make_unique<NoiseBody>(std::stoull(std::string(path.substr(7))));
    } else if (path == "/endless") {
      r.body = std::make_unique<NoiseBody>(~0ull);
    } else if (path == "/sink") {
      // The answer waits for the whole upload, so a client that sees 204 knows every byte has been
      // read.
      auto n = co_await discard(*req.body);
      r.status = n ? 204 : 500;
    } else if (path == "/hold") {
      // Holds the stream open without touching req.body, so the sender stops once its flow-control
      // window is used up. as_tuple hands back a cancelled wait as a value instead of throwing.
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
      co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    } else {
      r.status = 404;
    }
    co_return r;
  }
};

// Returns the server's socket first, then the client's. The connect can finish before accept is
// called, because the kernel queues connections for a listening socket; one thread can therefore
// do both.
std::pair<tcp::socket, tcp::socket> loopback_pair(Executor ex, tcp::acceptor& acceptor) {
  tcp::socket client(ex);
  client.connect(acceptor.local_endpoint());
  tcp::socket server = acceptor.accept(ex);
  tunnel_http2::set_no_delay(server);
  tunnel_http2::set_no_delay(client);
  return {std::move(server), std::move(client)};
}

// Runs `task` on `ex` to its end, waiting on the calling thread.
template <class T>
T run_on(Executor ex, Task<T> task) {
  std::promise<T> done;
  auto f = done.get_future();
  asio::co_spawn(
      ex,
      [](std::promise<T>& done, Task<T> t) -> Task<void> {
        done.set_value(co_await std::move(t));
      }(done, std::move(task)),
      asio::detached);
  return f.get();
}

template <class T>
T run(rt::Runtime& runtime, Task<T> task) {
  // An optional, so that T needs no default constructor; block_on has to finish before it is read.
  std::optional<T> out;
  runtime.block_on([](std::optional<T>& out, Task<T> t) -> Task<void> {
    out.emplace(co_await std::move(t));
  }(out, std::move(task)));
  return std::move(*out);
}

enum Transport : std::int64_t { kTcp = 0, kTunnel = 1 };

// One server and one client connected over loopback, in `transport`.
struct Http2Pair {
  // Declared first and so destroyed last, after the acceptor and the client that use its executor.
  rt::Runtime runtime{2, 2};
  // Port 0 lets the system pick a free one; loopback_pair asks the acceptor which it was.
  tcp::acceptor acceptor{runtime.executor(), tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
  std::optional<http2::Client> client;

  Http2Pair(Transport transport, http2::Settings settings) {
    auto [server, client_socket] = loopback_pair(runtime.executor(), acceptor);
    std::unique_ptr<http2::ByteStream> server_end, client_end;
    if (transport == kTcp) {
      server_end = http2::make_byte_stream(std::move(server));
      client_end = http2::make_byte_stream(std::move(client_socket));
    } else {
      settings = tunnel_http2::settings(settings);
      auto [initiator, responder] = tarn::testing::transport_pair();
      server_end = tunnel_http2::byte_stream(
          tunnel::EncryptedTcpStream(std::move(server), std::move(responder)));
      client_end = tunnel_http2::byte_stream(
          tunnel::EncryptedTcpStream(std::move(client_socket), std::move(initiator)));
    }
    rt::spawn(runtime.executor(), [s = std::move(server_end), settings]() mutable -> Task<void> {
      (void)co_await http2::serve(std::move(s), std::make_shared<BenchHandler>(), "bench",
                                  settings);
    });
    client.emplace(runtime.executor(), std::move(client_end), settings);
  }
};

http::Request request(std::string method, std::string target) {
  http::Request r;
  r.method = std::move(method);
  r.target = std::move(target);
  r.authority = "device";
  return r;
}

// Arguments: transport, stream window KiB (0: the default).
http2::Settings settings_of(const benchmark::State& state) {
  http2::Settings s;
  // An argument of 1024 gives a stream window of 1048576 bytes; 0 keeps the default.
  if (state.range(1)) s.stream_window = std::uint32_t(state.range(1) * 1024);
  // Leaves room for two full stream windows: with a 1 MiB stream window the connection gets at
  // least 2 MiB.
  if (s.connection_window < 2 * s.stream_window) s.connection_window = 2 * s.stream_window;
  return s;
}

void BM_Http2Get(benchmark::State& state) {
  Http2Pair pair(Transport(state.range(0)), settings_of(state));
  CpuMeter meter{state};
  for (auto _ : state) {
    // The reader runs on the connection's strand, as a gateway's would.
    auto got = run_on(pair.client->executor(), [&]() -> Task<Result<std::uint64_t>> {
      auto response = co_await pair.client->request(
          request("GET", "/bytes/" + std::to_string(kGiB)));
      if (!response) co_return std::move(response).error();
      co_return co_await discard(*response->body);
    }());
    if (!got || *got != kGiB) state.SkipWithError("get failed");
  }
}

void BM_Http2Put(benchmark::State& state) {
  Http2Pair pair(Transport(state.range(0)), settings_of(state));
  CpuMeter meter{state};
  for (auto _ : state) {
    // The coroutine reaches `pair` through the captures of a temporary lambda. That lambda lives
    // to the end of this statement, and run_on returns only when the coroutine has finished.
    auto status = run_on(pair.client->executor(), [&]() -> Task<Result<int>> {
      auto r = request("PUT", "/sink");
      r.body = std::make_unique<NoiseBody>(kGiB);
      auto response = co_await pair.client->request(std::move(r));
      if (!response) co_return std::move(response).error();
      co_return response->status;
    }());
    // /sink sends 204 only after reading the body to its end, so the timed span covers the whole
    // upload.
    if (!status || *status != 204) state.SkipWithError("put failed");
  }
}

// The transport alone: 1 GiB through the same loopback in 64 KiB writes.
void BM_TransportOnly(benchmark::State& state) {
  rt::Runtime runtime{2, 1};
  tcp::acceptor acceptor{runtime.executor(), tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
  auto [server, client] = loopback_pair(runtime.executor(), acceptor);
  CpuMeter meter{state};
  for (auto _ : state) {
    // Reads on a thread of its own: the writes below block, and with nobody reading they would
    // stall once the socket buffers were full.
    auto reader = std::async(std::launch::async, [&server] {
      std::vector<std::uint8_t> buf(1 << 16);
      std::uint64_t total = 0;
      boost::system::error_code ec;
      while (total < kGiB) total += server.read_some(asio::buffer(buf), ec);
    });
    const auto& src = noise();
    for (std::uint64_t sent = 0; sent < kGiB; sent += 1 << 16) {
      // 64 KiB divides the 1 MiB source evenly, so the largest offset is 983040 and a write ends
      // exactly at the block's end at the latest.
      asio::write(client, asio::buffer(src.data() + sent % src.size(), 1 << 16));
    }
    // The iteration ends when the last byte has been received, not merely handed to the kernel.
    reader.get();
  }
}

// The tunnel alone: 1 GiB through a pair of encrypted streams over the same
// loopback, in writes of one frame's block.
void BM_TunnelOnly(benchmark::State& state) {
  rt::Runtime runtime{2, 1};
  tcp::acceptor acceptor{runtime.executor(), tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
  auto [server, client] = loopback_pair(runtime.executor(), acceptor);
  auto [initiator, responder] = tarn::testing::transport_pair();
  tunnel::EncryptedTcpStream reader(std::move(server), std::move(responder));
  tunnel::EncryptedTcpStream writer(std::move(client), std::move(initiator));
  CpuMeter meter{state};
  for (auto _ : state) {
    auto received = std::async(std::launch::async, [&] {
      return run_on<std::uint64_t>(
          runtime.executor(), [](tunnel::EncryptedTcpStream& s) -> Task<std::uint64_t> {
            std::vector<std::uint8_t> buf(1 << 16);
            std::uint64_t total = 0;
            while (total < kGiB) {
              total += co_await s.async_read_some(asio::buffer(buf), asio::use_awaitable);
            }
            co_return total;
          }(reader));
    });
    run_on<bool>(runtime.executor(), [](tunnel::EncryptedTcpStream& s) -> Task<bool> {
      const auto& src = noise();
      const std::size_t block = tunnel::MAX_FRAME_BLOCK;
      for (std::uint64_t sent = 0; sent < kGiB;) {
        std::size_t n = std::size_t(std::min<std::uint64_t>(block, kGiB - sent));
        std::size_t at = std::size_t(sent % (src.size() - block));
        co_await asio::async_write(s, asio::buffer(src.data() + at, n), asio::use_awaitable);
        sent += n;
      }
      co_await s.async_flush(asio::use_awaitable);
      co_return true;
    }(writer));
    received.get();
  }
}

// The tunnel codec alone, in memory: encode and decode 1 GiB in frames of
// the largest block, one after the other on one thread.
void BM_CodecRoundTrip(benchmark::State& state) {
  auto [initiator, responder] = tarn::testing::transport_pair();
  tunnel::SnowfallStream sender(std::move(initiator));
  tunnel::SnowfallStream receiver(std::move(responder));
  // Reused for every frame, with room for twice the largest block, so no iteration has to set up a
  // buffer.
  tunnel::ByteBuffer wire(2 * tunnel::MAX_FRAME_BLOCK);
  const auto& src = noise();
  const std::size_t block = tunnel::MAX_FRAME_BLOCK;
  CpuMeter meter{state};
  for (auto _ : state) {
    for (std::uint64_t done = 0; done < kGiB;) {
      std::size_t n = std::size_t(std::min<std::uint64_t>(block, kGiB - done));
      std::size_t at = std::size_t(done % (src.size() - block));
      // Each frame is decoded before the next is encoded. Noise counts its messages on both sides,
      // so frames must be decoded in the order they were made, with none left out.
      if (!sender.encode(std::span(src).subspan(at, n), wire)) return state.SkipWithError("encode");
      auto decoded = receiver.decode(wire);
      if (!decoded || !decoded->has_chunk) return state.SkipWithError("decode");
      // Keeps the compiler from treating the decoded bytes as unused.
      benchmark::DoNotOptimize(decoded->chunk.data());
      done += n;
    }
  }
}

BENCHMARK(BM_CodecRoundTrip)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_TransportOnly)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_TunnelOnly)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
// Arguments: transport (0 TCP, 1 tunnel), stream window in KiB (0: default).
BENCHMARK(BM_Http2Get)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3)
    ->Args({kTcp, 0})
    ->Args({kTunnel, 0})
    ->Args({kTunnel, 1024});
BENCHMARK(BM_Http2Put)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3)
    ->Args({kTcp, 0})
    ->Args({kTunnel, 0})
    ->Args({kTunnel, 1024});

std::uint64_t rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // The line reads like "VmRSS:   5120 kB": 6 characters are dropped, and stoull skips the
    // blanks and stops after 5120. If the process or the line is gone, the result is 0.
    if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6));
  }
  return 0;
}

// A server process holds `idle` connections that only opened HTTP/2 and
// `busy` ones that each stall a download and an upload at their windows; its
// resident memory is read before and after.
void BM_ServerMemory(benchmark::State& state) {
  const int idle = int(state.range(0));
  const int busy = int(state.range(1));
  int ready[2];
  if (pipe(ready) != 0) return state.SkipWithError("pipe");
  pid_t child = fork();
  if (child == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    rt::Runtime runtime{2, 2};
    tcp::acceptor acceptor{runtime.executor(), tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
    std::uint16_t port = acceptor.local_endpoint().port();
    if (write(ready[1], &port, sizeof port) != sizeof port) _exit(1);
    auto handler = std::make_shared<BenchHandler>();
    runtime.block_on([](tcp::acceptor& a, std::shared_ptr<BenchHandler> h) -> Task<void> {
      for (;;) {
        auto s = co_await a.async_accept(asio::use_awaitable);
        rt::spawn(a.get_executor(), [s = std::move(s), h]() mutable -> Task<void> {
          (void)co_await http2::serve(http2::make_byte_stream(std::move(s)), h, "bench");
        });
      }
    }(acceptor, handler));
    _exit(0);
  }
  std::uint16_t port = 0;
  if (read(ready[0], &port, sizeof port) != sizeof port) return state.SkipWithError("child");
  std::this_thread::sleep_for(200ms);
  std::uint64_t before = rss_kib(child);

  rt::Runtime runtime{2, 2};
  tcp::endpoint at(asio::ip::address_v4::loopback(), port);
  std::vector<tcp::socket> raw;
  std::deque<http2::Client> clients;  // requests refer to them: they never move
  std::vector<http::Response> held;
  const std::string opening = std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") +
                              std::string("\0\0\0\4\0\0\0\0\0", 9);
  for (int i = 0; i < idle; ++i) {
    tcp::socket s(runtime.executor());
    s.connect(at);
    asio::write(s, asio::buffer(opening));
    raw.push_back(std::move(s));
  }
  for (int i = 0; i < busy; ++i) {
    tcp::socket s(runtime.executor());
    s.connect(at);
    clients.emplace_back(runtime.executor(), http2::make_byte_stream(std::move(s)));
    auto response = run(runtime, clients.back().request(request("GET", "/endless")));
    if (response) held.push_back(std::move(*response));
    auto put = request("PUT", "/hold");
    put.body = std::make_unique<NoiseBody>(~0ull);
    rt::spawn(runtime.executor(),
              [&c = clients.back(), put = std::move(put)]() mutable -> Task<void> {
                (void)co_await c.request(std::move(put));
              });
  }
  std::this_thread::sleep_for(1500ms);
  std::uint64_t after = rss_kib(child);
  for (auto _ : state) {
  }
  state.counters["server_rss_MiB"] = double(after) / 1024;
  state.counters["growth_MiB"] = double(after - before) / 1024;
  if (idle + busy > 0) {
    state.counters["KiB_per_conn"] = double(after - before) / (idle + busy);
  }
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  close(ready[0]);
  close(ready[1]);
}

BENCHMARK(BM_ServerMemory)
    ->Args({0, 2})
    ->Args({200, 0})
    ->Args({0, 50})
    ->Args({200, 50})
    ->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
