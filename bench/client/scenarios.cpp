#include "scenarios.hpp"

#include "runner.hpp"

#include <atomic>
#include <mutex>

namespace tarn::bench {

namespace {

Task<Result<void>> get_task(Executor ex, Scenario s, std::string path) {
  auto start = Clock::now();
  TARN_CO_TRY(auto client, co_await open_link(ex, s.device));
  // Taken once, before the first run, and repeated unchanged in the line of every run.
  double setup = seconds_since(start);
  for (int i = 0; i < s.runs; ++i) {
    start = Clock::now();
    TARN_CO_TRY(auto n, co_await exchange(*client, make_request("GET", path), 200));
    fmt::print("{{\"op\":\"get\",\"bytes\":{},\"seconds\":{:.6f},\"setup_seconds\":{:.6f}}}\n", n,
               seconds_since(start), setup);
    // Flushed per run, so that a reader on a pipe sees each result as soon as it is measured.
    std::fflush(stdout);
  }
  co_return co_await client->close();
}

Task<Result<void>> put_task(Executor ex, Scenario s, std::string path, std::string file) {
  auto start = Clock::now();
  TARN_CO_TRY(auto client, co_await open_link(ex, s.device));
  double setup = seconds_since(start);
  for (int i = 0; i < s.runs; ++i) {
    TARN_CO_TRY(auto body, file_body(file));
    std::uint64_t size = *body->length();
    start = Clock::now();
    TARN_CO_TRY(auto n,
                co_await exchange(*client, make_request("PUT", path, std::move(body)), 201, 204));
    (void)n;
    fmt::print("{{\"op\":\"put\",\"bytes\":{},\"seconds\":{:.6f},\"setup_seconds\":{:.6f}}}\n",
               size, seconds_since(start), setup);
    std::fflush(stdout);
  }
  co_return co_await client->close();
}

}  // namespace

Result<void> run_get(const Scenario& s, const std::string& path) {
  Runner runner(s.threads);
  return runner.run(get_task(runner.executor(), s, path));
}

Result<void> run_put(const Scenario& s, const std::string& path, const std::string& file) {
  Runner runner(s.threads);
  return runner.run(put_task(runner.executor(), s, path, file));
}

namespace {

Task<void> rps_loop(http2::Client& client, std::string prefix, int count, int first,
                    Clock::time_point until, std::atomic<std::uint64_t>& done, Join& join) {
  int i = first;
  while (Clock::now() < until) {
    auto n = co_await exchange(client, make_request("GET", prefix + std::to_string(i)), 200);
    // An error ends this loop alone; the others go on to the deadline, and the Join keeps the
    // first error.
    if (!n) co_return join.done(std::move(n).error());
    // Relaxed is enough: it is a plain count, and the Join's mutex orders it before the final
    // read.
    done.fetch_add(1, std::memory_order_relaxed);
    i = (i + 1) % count;
  }
  join.done(ok());
}

Task<Result<void>> rps_task(Executor ex, Scenario s, std::string prefix, int count) {
  std::vector<std::unique_ptr<http2::Client>> clients;
  // All connections are opened before the clock starts, so their set-up doesn't lower the rate.
  for (int c = 0; c < s.connections; ++c) {
    TARN_CO_TRY(auto client, co_await open_link(ex, s.device));
    clients.push_back(std::move(client));
  }
  std::atomic<std::uint64_t> done{0};
  Join join(ex, s.connections);
  auto start = Clock::now();
  auto until = start + std::chrono::duration_cast<Clock::duration>(
                           std::chrono::duration<double>(s.seconds));
  for (int c = 0; c < s.connections; ++c) {
    // The starting points are spread over the targets: with 10 connections and a count of 100 the
    // loops begin at 0, 10, 20 up to 90. Each loop runs on its own client's executor.
    asio::co_spawn(clients[c]->executor(),
                   rps_loop(*clients[c], prefix, count, c * count / s.connections, until, done,
                            join),
                   asio::detached);
  }
  auto joined = co_await join.wait();
  // A request begun before the deadline is finished and counted, so the real end is used rather
  // than s.seconds.
  double elapsed = std::chrono::duration<double>(join.finished() - start).count();
  for (auto& c : clients) (void)co_await c->close();
  TARN_CO_CHECK(joined);
  fmt::print("{{\"op\":\"rps\",\"requests\":{},\"seconds\":{:.6f},\"rps\":{:.1f}}}\n", done.load(),
             elapsed, double(done.load()) / elapsed);
  co_return ok();
}

}  // namespace

Result<void> run_rps(const Scenario& s, const std::string& prefix, int count) {
  Runner runner(s.threads);
  return runner.run(rps_task(runner.executor(), s, prefix, count));
}

namespace {

Task<void> connect_loop(Executor ex, Scenario s, std::string path, Clock::time_point until,
                        std::mutex& mutex, std::vector<double>& latencies, Join& join) {
  // The deadline is checked only between rounds; a connection already begun runs to its end and is
  // counted.
  while (Clock::now() < until) {
    auto start = Clock::now();
    auto client = co_await open_link(ex, s.device);
    if (!client) co_return join.done(std::move(client).error());
    auto n = co_await exchange(**client, make_request("GET", path), 200);
    if (!n) co_return join.done(std::move(n).error());
    // Taken before the close, so the latency covers opening, handshake and one GET.
    double took = seconds_since(start);
    (void)co_await (*client)->close();
    // Locked only after the last co_await of the round: a coroutine may resume on another thread,
    // and a mutex must be unlocked by the thread that locked it.
    std::lock_guard lock(mutex);
    latencies.push_back(took);
  }
  join.done(ok());
}

Task<Result<void>> connect_task(Executor ex, Scenario s, std::string path) {
  std::mutex mutex;
  std::vector<double> latencies;
  Join join(ex, s.connections);
  auto start = Clock::now();
  auto until = start + std::chrono::duration_cast<Clock::duration>(
                           std::chrono::duration<double>(s.seconds));
  for (int c = 0; c < s.connections; ++c) {
    asio::co_spawn(ex, connect_loop(ex, s, path, until, mutex, latencies, join), asio::detached);
  }
  TARN_CO_CHECK(co_await join.wait());
  double elapsed = std::chrono::duration<double>(join.finished() - start).count();
  std::lock_guard lock(mutex);
  // "connections" is the number of completed rounds, not s.connections. For an even number of
  // latencies the median is the upper of the middle two, such as the third smallest of four.
  fmt::print(
      "{{\"op\":\"connect\",\"connections\":{},\"seconds\":{:.6f},\"per_second\":{:.1f},"
      "\"median_latency\":{:.6f}}}\n",
      latencies.size(), elapsed, double(latencies.size()) / elapsed, median(latencies));
  co_return ok();
}

}  // namespace

Result<void> run_connect(const Scenario& s, const std::string& path) {
  Runner runner(s.threads);
  return runner.run(connect_task(runner.executor(), s, path));
}

}  // namespace tarn::bench
