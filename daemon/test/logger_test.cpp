#include "tarn/daemon/logger.hpp"

#include "tarn/testing/log_capture.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <sstream>

namespace tarn::daemon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct TempDir {
  fs::path path;
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "tarn-logger-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
  }
  ~TempDir() { fs::remove_all(path); }
};

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(LogLine, FileLineForm) {
  EXPECT_EQ(file_line(log::Level::Info, "loaded mounts.json"), "[INFO] loaded mounts.json\n");
  EXPECT_EQ(file_line(log::Level::Info, "loaded mounts.json").size(), 26u);
  // A report with causes keeps one prefix and one final line feed.
  EXPECT_EQ(file_line(log::Level::Error, "outer\n\nCaused by:\n    cause"),
            "[ERROR] outer\n\nCaused by:\n    cause\n");
  EXPECT_EQ(file_line(log::Level::Warn, std::string_view("a\0b", 3)),
            std::string("[WARN] a\0b\n", 11));
}

TEST(LogLine, SystemLogTextAndTypes) {
  EXPECT_EQ(os_log_text(std::string_view("a\0b\0", 4)), "a(null)b(null)");
  EXPECT_EQ(os_log_text("100% done %s"), "100% done %s");
  struct Case {
    log::Level level;
    platform::LogType type;
  } cases[] = {
      {log::Level::Error, platform::LogType::Fault}, {log::Level::Warn, platform::LogType::Error},
      {log::Level::Info, platform::LogType::Default}, {log::Level::Debug, platform::LogType::Info},
      {log::Level::Trace, platform::LogType::Debug},
  };
  for (auto c : cases) EXPECT_EQ(os_log_type(c.level), c.type);
}

TEST(TarnLogger, QueuesLinesAndFlushMarkersOnlyForEnabledLevels) {
  auto [tx, rx] = LogQueue::make();
  TarnLogger logger(std::string(kLogSubsystem), tx);
  EXPECT_TRUE(logger.enabled(log::Level::Info, "x"));
  EXPECT_FALSE(logger.enabled(log::Level::Debug, "x"));
  EXPECT_FALSE(logger.enabled(log::Level::Trace, "x"));
  logger.log(log::Record{log::Level::Warn, "tarn_server", "careful", __FILE__, __LINE__});
  logger.flush();
  auto line = rx.try_recv();
  ASSERT_TRUE(line);
  EXPECT_EQ(line->line, "[WARN] careful\n");
  auto marker = rx.try_recv();
  ASSERT_TRUE(marker);
  EXPECT_TRUE(marker->flush);
}

TEST(LogWriter, TruncatesThenWritesQueuedLinesInOrder) {
  TempDir dir;
  auto storage = dir.path / "nested" / "storage";
  fs::create_directories(storage);
  std::ofstream(storage / "daemon.log") << "old run\n";
  rt::Runtime runtime(2, 2);
  std::promise<void> done;
  {
    auto [tx, rx] = LogQueue::make();
    // Lines queued before the writer opens the file are not lost.
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(tx.send(LogEntry{fmt::format("line {}\n", i)}));
    tx.send(LogEntry{{}, true});
    rt::spawn(runtime.executor(), [&, rx = std::move(rx), storage]() mutable -> Task<void> {
      co_await log_writer(storage, std::move(rx));
      done.set_value();
    });
  }  // the last sender goes: the writer drains the queue and ends
  ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
  std::string expected;
  for (int i = 0; i < 1000; ++i) expected += fmt::format("line {}\n", i);
  EXPECT_EQ(slurp(storage / "daemon.log"), expected);
}

TEST(LogWriter, CreatesMissingStorageDirectory) {
  TempDir dir;
  auto storage = dir.path / "a" / "b";
  rt::Runtime runtime(1, 1);
  std::promise<void> done;
  {
    auto [tx, rx] = LogQueue::make();
    tx.send(LogEntry{"[INFO] hello\n"});
    rt::spawn(runtime.executor(), [&, rx = std::move(rx), storage]() mutable -> Task<void> {
      co_await log_writer(storage, std::move(rx));
      done.set_value();
    });
  }
  ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(slurp(storage / "daemon.log"), "[INFO] hello\n");
}

TEST(LogWriter, PanicsWhenTheFileCannotBeOpened) {
  TempDir dir;
  auto storage = dir.path / "storage";
  std::ofstream(storage) << "a file where the directory should be";
  std::promise<std::string> message;
  set_panic_hook([&](const PanicInfo& info) { message.set_value(std::string(info.message)); });
  rt::Runtime runtime(1, 1);
  auto [tx, rx] = LogQueue::make();
  rt::spawn(runtime.executor(), log_writer(storage, std::move(rx)));
  auto f = message.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(f.get(), "failed to open log file: Os { code: 20, kind: NotADirectory, message: \"Not a directory\" }");
  // The writer is gone: further lines are dropped at the sender.
  for (int i = 0; i < 100 && tx.send(LogEntry{"x\n"}); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(tx.send(LogEntry{"x\n"}));
  set_panic_hook(nullptr);
}

}  // namespace
}  // namespace tarn::daemon
