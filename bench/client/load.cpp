// Many connections at once: the scenario behind the daemon's memory figure
// under load.
#include "runner.hpp"
#include "scenarios.hpp"

namespace tarn::bench {

namespace {

Task<Result<std::unique_ptr<http2::Client>>> open_idle(Executor ex, const Device& device,
                                                       const std::string& small) {
  TARN_CO_TRY(auto client, co_await open_link(ex, device));
  auto n = co_await exchange(*client, make_request("GET", small), 200);
  if (!n) co_return std::move(n).error().context("an idle connection's first request");
  co_return client;
}

Task<Result<std::uint64_t>> transfer(http2::Client& client, Scenario s, int index, std::string big,
                                     std::string put_dir) {
  std::uint64_t moved = 0;
  if (index % 2 == 0) {
    auto req = make_request("GET", big);
    req.headers.add("range", fmt::format("bytes=0-{}", s.bytes - 1));
    TARN_CO_TRY(moved, co_await exchange(client, std::move(req), 206));
    if (moved != s.bytes) {
      co_return Error::msg(fmt::format("GET {}: {} bytes instead of {}", big, moved, s.bytes));
    }
  } else {
    std::string target = fmt::format("{}/load-{}", put_dir, index);
    TARN_CO_TRY(auto n, co_await exchange(
                            client, make_request("PUT", target, pattern_body(s.bytes)), 201, 204));
    (void)n;
    TARN_CO_TRY(n, co_await exchange(client, make_request("DELETE", target), 200, 204));
    moved = s.bytes;
  }
  co_return moved;
}

Task<Result<void>> load_task(Executor ex, Scenario s, std::string small, std::string big,
                             std::string put_dir) {
  std::vector<std::unique_ptr<http2::Client>> idle;
  for (int i = 0; i < s.idle; ++i) {
    TARN_CO_TRY(auto client, co_await open_idle(ex, s.device, small));
    idle.push_back(std::move(client));
  }

  // The daemon takes a bounded number of tunnels (64): the transfers share
  // a few, as streams, which is how a client moves many files at once.
  int tunnels = s.tunnels > 0 ? std::min(s.tunnels, s.transfers) : s.transfers;
  std::vector<std::unique_ptr<http2::Client>> busy;
  for (int i = 0; i < tunnels; ++i) {
    TARN_CO_TRY(auto client, co_await open_link(ex, s.device));
    busy.push_back(std::move(client));
  }
  Join join(ex, s.transfers);
  std::atomic<std::uint64_t> moved{0};
  auto start = Clock::now();
  for (int i = 0; i < s.transfers; ++i) {
    http2::Client& client = *busy[std::size_t(i % tunnels)];
    rt::spawn(ex, [&client, s, i, big, put_dir, &join, &moved]() -> Task<void> {
      auto n = co_await transfer(client, s, i, big, put_dir);
      if (n) moved += *n;
      join.done(n ? ok() : Result<void>(std::move(n).error()));
    });
  }
  auto joined = co_await join.wait();
  double elapsed = std::chrono::duration<double>(join.finished() - start).count();
  for (auto& client : busy) (void)co_await client->close();
  TARN_CO_CHECK(joined);

  // The idle connections lived through the load: each answers again.
  int alive = 0;
  for (auto& client : idle) {
    if (co_await exchange(*client, make_request("GET", small), 200)) ++alive;
    (void)co_await client->close();
  }
  fmt::print(
      "{{\"op\":\"load\",\"idle\":{},\"idle_alive\":{},\"transfers\":{},\"tunnels\":{},"
      "\"bytes\":{},\"seconds\":{:.6f}}}\n",
      s.idle, alive, s.transfers, tunnels, moved.load(), elapsed);
  if (alive != s.idle) {
    co_return Error::msg(
        fmt::format("{} of {} idle connections no longer answer", s.idle - alive, s.idle));
  }
  co_return ok();
}

}  // namespace

Result<void> run_load(const Scenario& s, const std::string& small, const std::string& big,
                      const std::string& put_dir) {
  Runner runner(s.threads);
  return runner.run(load_task(runner.executor(), s, small, big, put_dir));
}

}  // namespace tarn::bench
