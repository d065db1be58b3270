// The WebDAV handler in-process, without any HTTP server around it: what
// one PROPFIND of a big folder, its HTML index and one small GET cost the
// handler and the local folder file system. (bench/dav_bench.sh compares the whole server
// with Apache's mod_dav.)
#include "tarn/dav/handler.hpp"
#include "tarn/dav/local_fs.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

using namespace tarn;

struct Fixture {
  std::string root;
  std::shared_ptr<dav::DavHandler> handler;
  asio::io_context ctx;

  Fixture() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tarn-dav-bench-XXXXXX").string();
    root = ::mkdtemp(tmpl.data());
    std::filesystem::create_directory(root + "/many");
    for (int i = 0; i < 10000; ++i) {
      std::ofstream(root + "/many/file-" + std::to_string(i) + ".txt")
          << std::string(i % 1000, 'x');
    }
    std::ofstream(root + "/small.bin") << std::string(4096, 'y');
    dav::HandlerConfig c;
    c.fs = std::make_shared<dav::LocalFs>(root);
    c.locks = std::make_shared<dav::LockStore>();
    handler = dav::make_dav_handler(std::move(c));
  }
  ~Fixture() { std::filesystem::remove_all(root); }

  // Runs one request and reads its whole answer; the number of bytes.
  std::size_t request(std::string method, std::string target, std::string depth) {
    std::size_t total = 0;
    asio::co_spawn(
        ctx,
        [&]() -> Task<void> {
          http::Request req;
          req.method = method;
          req.target = target;
          if (!depth.empty()) req.headers.add("Depth", depth);
          auto resp = co_await handler->handle(std::move(req));
          if (!resp.body) co_return;
          std::vector<std::uint8_t> buf(64 * 1024);
          for (;;) {
            auto n = co_await resp.body->read(buf);
            if (!n || *n == 0) break;
            total += *n;
          }
        },
        asio::detached);
    ctx.restart();
    ctx.run();
    return total;
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_PropfindDepth1TenThousandFiles(benchmark::State& state) {
  auto& f = fixture();
  std::size_t bytes = 0;
  for (auto _ : state) bytes = f.request("PROPFIND", "/many/", "1");
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_PropfindDepth1TenThousandFiles)->Unit(benchmark::kMillisecond);

// The HTML index of the same folder: read whole, sorted, made into a page.
void BM_IndexTenThousandFiles(benchmark::State& state) {
  auto& f = fixture();
  std::size_t bytes = 0;
  for (auto _ : state) bytes = f.request("GET", "/many/", "");
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_IndexTenThousandFiles)->Unit(benchmark::kMillisecond);

void BM_Get4KiB(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(f.request("GET", "/small.bin", ""));
}
BENCHMARK(BM_Get4KiB)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
