#include "tarn/daemon/logger.hpp"

#include "tarn/testing/files.hpp"
#include "tarn/testing/log_capture.hpp"
#include "tarn/testing/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <future>

namespace tarn::daemon {
namespace {

using tarn::testing::read_file;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(LogLine, FileLineForm) {
  EXPECT_EQ(file_line(log::Level::Info, "loaded mounts.json"), "[INFO] loaded mounts.json\n");
  // The prefix "[INFO] " is 7 bytes, the message 18 and the line feed 1, which makes 26.
  EXPECT_EQ(file_line(log::Level::Info, "loaded mounts.json").size(), 26u);
  // A report with causes keeps one prefix and one final line feed.
  EXPECT_EQ(file_line(log::Level::Error, "outer\n\nCaused by:\n    cause"),
            "[ERROR] outer\n\nCaused by:\n    cause\n");
  // The length 3 is given because a plain literal would end at the NUL. The byte goes into the
  // file unchanged: 7 for the prefix, 3 for the text and 1 for the line feed make 11.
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
      {log::Level::Error, platform::LogType::Fault},  {log::Level::Warn, platform::LogType::Error},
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
  // No runtime runs here, so log() and flush() must have queued their entries by the time they
  // return. The marker comes second, so whoever reads it has already taken the line before it.
  auto line = rx.try_recv();
  ASSERT_TRUE(line);
  EXPECT_EQ(line->line, "[WARN] careful\n");
  auto marker = rx.try_recv();
  ASSERT_TRUE(marker);
  EXPECT_TRUE(marker->flush);
}

TEST(LogWriter, TruncatesThenWritesQueuedLinesInOrder) {
  tarn::testing::TempDir dir{"logger"};
  auto storage = dir.path() / "nested" / "storage";
  fs::create_directories(storage);
  std::ofstream(storage / "daemon.log") << "old run\n";
  rt::Runtime runtime(2, 2);
  std::promise<void> done;
  {
    auto [tx, rx] = LogQueue::make();
    // Lines queued before the writer opens the file are not lost.
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(tx.send(LogEntry{fmt::format("line {}\n", i)}));
    // A flush entry carries no text and must add nothing to the file: the expected content below
    // is the thousand lines alone.
    tx.send(LogEntry{{}, true});
    rt::spawn(runtime.executor(), [&, rx = std::move(rx), storage]() mutable -> Task<void> {
      co_await log_writer(storage, std::move(rx));
      done.set_value();
    });
  }  // the last sender goes: the writer drains the queue and ends
  ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
  std::string expected;
  for (int i = 0; i < 1000; ++i) expected += fmt::format("line {}\n", i);
  EXPECT_EQ(read_file(storage / "daemon.log"), expected);
}

// Runs the writer over `lines` to its end, with files capped at `cap` bytes.
void write_all(const fs::path& storage, const std::vector<std::string>& lines, std::uint64_t cap) {
  rt::Runtime runtime(1, 1);
  std::promise<void> done;
  {
    auto [tx, rx] = LogQueue::make();
    for (const auto& line : lines) ASSERT_TRUE(tx.send(LogEntry{line}));
    rt::spawn(runtime.executor(), [&, rx = std::move(rx), storage, cap]() mutable -> Task<void> {
      co_await log_writer(storage, std::move(rx), cap);
      done.set_value();
    });
  }
  // A failed ASSERT leaves this helper only; the calling test goes on to its own checks.
  ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
}

TEST(LogWriter, AFullFileMovesToDotOneWithWholeLines) {
  struct Case {
    std::vector<std::string> lines;
    std::string log, log1;
    bool rotated;
  } cases[] = {
      // Up to the cap exactly: no rotation.
      {{"[INFO] 0123456789\n", "[INFO] abcd\n"}, "[INFO] 0123456789\n[INFO] abcd\n", "", false},
      // One byte over: the line that would cross starts the new file.
      {{"[INFO] 0123456789\n", "[INFO] abcde\n"}, "[INFO] abcde\n", "[INFO] 0123456789\n", true},
      // A second rotation replaces the first "daemon.log.1".
      {{"[INFO] one one one\n", "[INFO] two two two\n", "[INFO] three three\n"},
       "[INFO] three three\n",
       "[INFO] two two two\n",
       true},
      // A line longer than the cap stays whole, alone in its file.
      {{"[INFO] a\n", std::string("[WARN] ") + std::string(100, 'x') + "\n", "[INFO] b\n"},
       "[INFO] b\n",
       std::string("[WARN] ") + std::string(100, 'x') + "\n",
       true},
  };
  for (const auto& c : cases) {
    tarn::testing::TempDir dir{"logger"};
    // A "daemon.log.1" of an earlier run is left as it is until a rotation.
    std::ofstream(dir.path() / "daemon.log.1") << "earlier run\n";
    write_all(dir.path(), c.lines, 30);
    EXPECT_EQ(read_file(dir.path() / "daemon.log"), c.log) << c.lines[0];
    EXPECT_EQ(read_file(dir.path() / "daemon.log.1"), c.rotated ? c.log1 : "earlier run\n")
        << c.lines[0];
  }
}

TEST(LogWriter, BothFilesAreWritableByTheOwnerAloneWhateverTheMask) {
  tarn::testing::TempDir dir{"logger"};
  // What an earlier version, under a mask that let others write, left.
  std::ofstream(dir.path() / "daemon.log") << "earlier run\n";
  ASSERT_EQ(::chmod((dir.path() / "daemon.log").c_str(), 0666), 0);
  mode_t mask = ::umask(0);
  // Enough lines for the first file to move to ".1" and a second to begin.
  write_all(dir.path(), {"[INFO] 0123456789\n", "[INFO] abcdefghij\n"}, 20);
  ::umask(mask);
  for (const char* name : {"daemon.log", "daemon.log.1"}) {
    struct stat st {};
    ASSERT_EQ(::stat((dir.path() / name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 0777, kLogFileMode) << name;
  }
  EXPECT_EQ(read_file(dir.path() / "daemon.log.1"), "[INFO] 0123456789\n");
}

TEST(LogWriter, TheTwoFilesStayWithinTwiceTheCapUnderAFlood) {
  tarn::testing::TempDir dir{"logger"};
  std::vector<std::string> lines;
  for (int i = 0; i < 20000; ++i) lines.push_back(fmt::format("[ERROR] failure number {}\n", i));
  // The last lines are 29 bytes each, so a file takes 141 of them (4089 bytes); one more would
  // make 4118.
  const std::uint64_t cap = 4096;
  write_all(dir.path(), lines, cap);
  auto log = read_file(dir.path() / "daemon.log"), log1 = read_file(dir.path() / "daemon.log.1");
  EXPECT_LE(log.size(), cap);
  EXPECT_LE(log1.size(), cap);
  // The newest lines, in order, whole, none lost between the two files.
  std::string tail = log1 + log;
  std::string expected;
  // Works back from the newest line, putting lines in front until the text is at least as long as
  // the two files together. Had the older file begun in the middle of a line, or a line been lost
  // at the rotation, the strings would differ.
  for (auto it = lines.end(); expected.size() < tail.size(); --it) expected.insert(0, *(it - 1));
  EXPECT_EQ(tail, expected);
  EXPECT_TRUE(log1.starts_with("[ERROR] failure number "));
  EXPECT_TRUE(log.starts_with("[ERROR] failure number "));
}

TEST(LogWriter, CreatesMissingStorageDirectory) {
  tarn::testing::TempDir dir{"logger"};
  auto storage = dir.path() / "a" / "b";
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
  EXPECT_EQ(read_file(storage / "daemon.log"), "[INFO] hello\n");
}

TEST(LogWriter, PanicsWhenTheFileCannotBeOpened) {
  tarn::testing::TempDir dir{"logger"};
  auto storage = dir.path() / "storage";
  std::ofstream(storage) << "a file where the directory should be";
  std::promise<std::string> message;
  set_panic_hook([&](const PanicInfo& info) { message.set_value(std::string(info.message)); });
  rt::Runtime runtime(1, 1);
  auto [tx, rx] = LogQueue::make();
  rt::spawn(runtime.executor(), log_writer(storage, std::move(rx)));
  auto f = message.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(f.get(),
            "failed to open log file: Os { code: 20, kind: NotADirectory, message: \"Not a "
            "directory\" }");
  // The writer is gone: further lines are dropped at the sender.
  for (int i = 0; i < 100 && tx.send(LogEntry{"x\n"}); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(tx.send(LogEntry{"x\n"}));
  set_panic_hook(nullptr);
}

}  // namespace
}  // namespace tarn::daemon
