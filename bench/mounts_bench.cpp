// The camera roll's merged listing, which reads every photo folder before
// it answers: its cost per picture as the roll grows.
#include "tarn/daemon/photofs.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;

// A scratch camera roll of `pictures` files, 1000 to a folder.
struct Roll {
  explicit Roll(int pictures) {
    std::string pattern = (fs::temp_directory_path() / "tarn-bench-roll-XXXXXX").string();
    // mkdtemp replaces the six X characters in place, so the pattern has to be a writable string.
    root = ::mkdtemp(pattern.data());
    for (int n = 0; n < pictures; ++n) {
      // Picture 2345 goes to folder 102APPLE. The folder is made when n is a multiple of 1000,
      // just before its first file is opened in it.
      auto folder = root / (std::to_string(100 + n / 1000) + "APPLE");
      if (n % 1000 == 0) fs::create_directory(folder);
      char name[32];
      std::snprintf(name, sizeof name, "IMG_%04d.JPG", n);
      ::close(::open((folder / name).c_str(), O_CREAT | O_WRONLY, 0644));
    }
  }
  ~Roll() { fs::remove_all(root); }
  fs::path root;
};

void BM_MergedListing(benchmark::State& state) {
  Roll roll(static_cast<int>(state.range(0)));
  tarn::daemon::PhotoFs photos(roll.root.string());
  boost::asio::io_context ctx;
  for (auto _ : state) {
    std::size_t entries = 0;
    boost::asio::co_spawn(
        ctx,
        [&]() -> tarn::Task<void> {
          auto dir = co_await photos.read_dir(tarn::dav::DavPath(), tarn::dav::ListOptions{});
          // Two things end the loop: a failed result, or a result that holds no entry.
          while (auto e = co_await (*dir)->next()) {
            if (!*e) break;
            ++entries;
          }
        },
        boost::asio::detached);
    // co_spawn only queues the coroutine; run drives it to its end on this thread, so the captured
    // locals outlive it. An io_context that ran out of work stays stopped, hence the restart
    // before the next round.
    ctx.run();
    ctx.restart();
    benchmark::DoNotOptimize(entries);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_MergedListing)->Arg(1000)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
