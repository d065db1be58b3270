#include "tarn/daemon/crash.hpp"

#include "tarn/base/runtime.hpp"
#include "tarn/testing/files.hpp"
#include "tarn/testing/log_capture.hpp"
#include "tarn/testing/temp_dir.hpp"

#include "tarn/daemon/logger.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <future>
#include <thread>

namespace tarn::daemon {
namespace {

using tarn::testing::read_file;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct CrashLogTest : ::testing::Test {
  std::optional<tarn::testing::TempDir> tmp;
  fs::path storage;
  testing::LogCapture& capture = testing::LogCapture::install();
  void SetUp() override {
    storage = tmp.emplace("crash").path();
    capture.clear();
    log_panics(storage);
  }
  void TearDown() override {
    set_panic_hook(nullptr);
    tmp.reset();
  }
  // Waits up to about 5 s for the success record, because the panic happens on a worker thread. A
  // crash file that could not be written makes this return false.
  bool wait_for_crash_file() {
    for (int i = 0; i < 500; ++i) {
      if (!capture.find("output crash log to").empty()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
};

TEST(CrashText, WithAndWithoutSite) {
  PanicInfo with{"tarn-worker", "boom", PanicSite{"daemon/src/x.cpp", 42}};
  EXPECT_EQ(crash_text(with), "thread 'tarn-worker' panicked at 'boom': daemon/src/x.cpp:42");
  PanicInfo without{"main", "Box<Any>", std::nullopt};
  EXPECT_EQ(crash_text(without), "thread 'main' panicked at 'Box<Any>'");
}

TEST_F(CrashLogTest, TaskPanicLeavesCrashLogAndTheRuntimeGoesOn) {
  rt::Runtime runtime(2, 1);
  rt::spawn(runtime.executor(), []() -> Task<void> {
    panic("connection task gave up");
    co_return;
  });
  ASSERT_TRUE(wait_for_crash_file());
  std::string text = read_file(storage / "crash.log");
  EXPECT_EQ(text.rfind("thread 'tarn-worker' panicked at 'connection task gave up': ", 0), 0u)
      << text;
  EXPECT_NE(text.find("daemon/test/crash_test.cpp:"), std::string::npos) << text;
  EXPECT_NE(text.back(), '\n');
  auto panic_records = capture.find("panicked at");
  ASSERT_EQ(panic_records.size(), 1u);
  EXPECT_EQ(panic_records[0].target, "panic");
  EXPECT_EQ(panic_records[0].level, log::Level::Error);
  // The runtime still serves tasks.
  std::promise<void> alive;
  rt::spawn(runtime.executor(), [&]() -> Task<void> {
    alive.set_value();
    co_return;
  });
  EXPECT_EQ(alive.get_future().wait_for(5s), std::future_status::ready);
}

TEST_F(CrashLogTest, PanicWithoutTextIsBoxAny) {
  rt::Runtime runtime(1, 1);
  rt::spawn(runtime.executor(), []() -> Task<void> {
    // An int carries neither text nor a site, so the whole line ends after 'Box<Any>', without a
    // colon and file name.
    throw 7;
    co_return;
  });
  ASSERT_TRUE(wait_for_crash_file());
  EXPECT_EQ(read_file(storage / "crash.log"), "thread 'tarn-worker' panicked at 'Box<Any>'");
}

TEST_F(CrashLogTest, LaterPanicReplacesTheFile) {
  // Longer than the new text, so that writing without truncation would leave a visible tail.
  std::ofstream(storage / "crash.log") << "an older, much longer crash text from a previous run";
  EXPECT_THROW(panic("second"), PanicUnwind);
  std::string text = read_file(storage / "crash.log");
  EXPECT_EQ(text.rfind("thread 'unnamed' panicked at 'second': daemon/test/crash_test.cpp:", 0), 0u)
      << text;
  EXPECT_EQ(text.find("older"), std::string::npos) << "not truncated: " << text;
}

TEST_F(CrashLogTest, TheCrashFileIsWritableByTheOwnerAloneWhateverTheMask) {
  for (bool left_before : {false, true}) {
    SCOPED_TRACE(left_before ? "a file left writable by all" : "no file");
    fs::remove(storage / "crash.log");
    if (left_before) {
      std::ofstream(storage / "crash.log") << "earlier";
      ASSERT_EQ(::chmod((storage / "crash.log").c_str(), 0666), 0);
    }
    mode_t mask = ::umask(0);
    EXPECT_THROW(panic("boom"), PanicUnwind);
    ::umask(mask);
    struct stat st {};
    ASSERT_EQ(::stat((storage / "crash.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, kLogFileMode);
  }
}

TEST_F(CrashLogTest, UnwritableCrashFileIsLogged) {
  fs::remove_all(storage);
  std::ofstream(storage) << "not a directory";
  EXPECT_THROW(panic("nowhere to write"), PanicUnwind);
  auto records = capture.find("failed to output crash log to ");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].target, "tarn_server");
  EXPECT_NE(records[0].message.find("/crash.log: Os { code: 20, kind: NotADirectory"),
            std::string::npos)
      << records[0].message;
  for (const auto& r : capture.records()) {
    EXPECT_NE(r.message.rfind("output crash log to", 0), 0u) << "claimed success: " << r.message;
  }
  fs::remove(storage);
  fs::create_directory(storage);
}

}  // namespace
}  // namespace tarn::daemon
