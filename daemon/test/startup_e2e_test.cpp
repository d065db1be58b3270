// The real tarn_server in a namespace sandbox: start-up, the log file, and
// the ways the process ends.
#include "tarn/testing/sandbox.hpp"

#include <gtest/gtest.h>

#include <regex>

#include <sys/stat.h>
#include <unistd.h>

namespace tarn {
namespace {

using namespace std::chrono_literals;
using testing::Sandbox;

// The tests name files by their path inside the sandbox; sandbox.host() turns such a path into one
// this process can open or stat.
const std::string kStorage = "/var/mobile/Library/local.tarn.daemon";
const std::string kLog = kStorage + "/daemon.log";
const std::string kKey = kStorage + "/tarn.key";
const std::string kCrash = kStorage + "/crash.log";

// 32 bytes of 0x01 and of 0x02 in URL-safe base64 without padding.
const std::string kP = "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE";
const std::string kS = "AgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgI";

// Holds for the form the daemon itself writes: p before s, no spaces, no padding and no line end,
// since regex_match must cover the whole text. The count 43 follows from 32 bytes: 256 bits at six
// bits a character need 43 characters.
bool compact_key_file(const std::string& text) {
  static const std::regex form(R"re(\{"p":"[A-Za-z0-9_-]{43}","s":"[A-Za-z0-9_-]{43}"\})re");
  return std::regex_match(text, form);
}

struct DaemonTest : ::testing::Test {
  Sandbox sandbox;
  // May be called again in one test to start a second daemon on the same files and port. The
  // reference stays valid until the sandbox goes.
  Sandbox::Process& start() { return sandbox.spawn({testing::program_path("tarn_server")}); }
  // Returns at once if the text is already in the log, so a restart test must first get rid of the
  // earlier run's line.
  void wait_listening() {
    ASSERT_TRUE(sandbox.wait_for_text(kLog, "listening on port 28988", 20s))
        << sandbox.read_file(kLog).value_or("<no log>");
  }
};

TEST_F(DaemonTest, FirstStartCreatesStorageAndLogsStartUp) {
  auto& daemon = start();
  wait_listening();
  struct stat st {};
  ASSERT_EQ(::stat(sandbox.host(kStorage).c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  std::string log = *sandbox.read_file(kLog);
  // The expected line is 31 characters with its newline, so this also shows that nothing was
  // logged after it.
  EXPECT_EQ(log.substr(log.size() - 31), "[INFO] listening on port 28988\n");
  EXPECT_TRUE(daemon.running());

  auto key = sandbox.read_file(kKey);
  ASSERT_TRUE(key);
  EXPECT_TRUE(compact_key_file(*key)) << *key;
  ASSERT_EQ(::stat(sandbox.host(kKey).c_str(), &st), 0);
  // The mask drops the file type bits from st_mode and leaves only the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The launchd job's creation mask lets others write; the log file is the
// owner's alone all the same, also when an earlier version left it
// writable.
TEST_F(DaemonTest, TheLogFileIsWritableByItsOwnerAloneWhateverTheMask) {
  for (bool left_before : {false, true}) {
    SCOPED_TRACE(left_before ? "a file left writable by all" : "no file");
    Sandbox box;
    if (left_before) {
      box.write_file(kLog, "an earlier run\n");
      ASSERT_EQ(::chmod(box.host(kLog).c_str(), 0666), 0);
    }
    Sandbox::SpawnOptions options;
    options.umask = 020;
    auto& daemon = box.spawn({testing::program_path("tarn_server")}, options);
    ASSERT_TRUE(box.wait_for_text(kLog, "listening on port 28988", 20s));
    struct stat st {};
    ASSERT_EQ(::stat(box.host(kLog).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    daemon.kill(SIGKILL);
  }
}

TEST_F(DaemonTest, KeyFileIsKeptOrReplacedAsItsContentDeserves) {
  struct Case {
    std::string name, content;
    bool kept;
  } cases[] = {
      {"members reversed, spaced, with a line end",
       "{ \"s\" : \"" + kS + "\", \"p\": \"" + kP + "\" }\n", true},
      {"padded", "{\"p\":\"" + kP + "=\",\"s\":\"" + kS + "=\"}", true},
      {"extra member", "{\"p\":\"" + kP + "\",\"note\":1,\"s\":\"" + kS + "\"}", true},
      {"array form", "[\"" + kP + "\",\"" + kS + "\"]", true},
      {"halves that do not belong together", "{\"p\":\"" + kS + "\",\"s\":\"" + kS + "\"}", true},
      {"standard alphabet", "{\"p\":\"" + std::string(43, '/') + "\",\"s\":\"" + kS + "\"}", false},
      {"empty", "", false},
      {"not JSON", "p=1 s=2", false},
      {"repeated member", "{\"p\":\"" + kP + "\",\"p\":\"" + kP + "\",\"s\":\"" + kS + "\"}",
       false},
      {"trailing text", "{\"p\":\"" + kP + "\",\"s\":\"" + kS + "\"} x", false},
  };
  for (const auto& c : cases) {
    Sandbox box;
    box.write_file(kKey, c.content);
    ::chmod(box.host(kKey).c_str(), 0644);
    auto& daemon = box.spawn({testing::program_path("tarn_server")});
    ASSERT_TRUE(box.wait_for_text(kLog, "listening on port 28988", 20s)) << c.name;
    std::string after = *box.read_file(kKey);
    struct stat st {};
    ::stat(box.host(kKey).c_str(), &st);
    if (c.kept) {
      EXPECT_EQ(after, c.content) << c.name;
      EXPECT_EQ(st.st_mode & 0777, 0644u) << c.name << ": a kept file is not rewritten";
    } else {
      EXPECT_TRUE(compact_key_file(after)) << c.name << ": " << after;
      EXPECT_EQ(st.st_mode & 0777, 0600u) << c.name;
    }
    daemon.kill(SIGKILL);
  }
}

TEST_F(DaemonTest, StoragePathThatIsAFileEndsWithStatus101AndNothingOnStandardError) {
  sandbox.write_file(kStorage, "a regular file");
  auto& daemon = start();
  auto status = daemon.wait(20s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 101);
  EXPECT_EQ(daemon.stderr_text(), "");
}

TEST_F(DaemonTest, MainThreadPanicLeavesACrashLogThatACleanStartKeeps) {
  sandbox.make_dirs(kKey);  // the key cannot be saved over a directory
  auto& first = start();
  ASSERT_EQ(first.wait(20s), 101);
  EXPECT_EQ(first.stderr_text(), "");
  auto crash = sandbox.read_file(kCrash);
  ASSERT_TRUE(crash);
  EXPECT_EQ(
      crash->rfind("thread 'main' panicked at 'failed to save keypair: Os { code: 21, kind: "
                   "IsADirectory, message: \"Is a directory\" }': daemon/src/keypair_store.cpp:",
                   0),
      0u)
      << *crash;
  std::filesystem::remove(sandbox.host(kKey));
  start();
  wait_listening();
  EXPECT_EQ(sandbox.read_file(kCrash), crash);
}

TEST_F(DaemonTest, DebugRecordsReachNoFile) {
  start();
  wait_listening();
  int fd = sandbox.connect_tcp(28988);
  ASSERT_GE(fd, 0);
  ::close(fd);
  // Something written after the connection shows the log has caught up.
  auto& second = start();
  // The first daemon still holds the port, so the second one ends with status 1.
  ASSERT_EQ(second.wait(20s), 1);
  EXPECT_EQ(sandbox.read_file(kLog)->find("accepted connection from"), std::string::npos);
}

TEST_F(DaemonTest, RestartEmptiesTheLog) {
  auto& first = start();
  wait_listening();
  first.kill(SIGKILL);
  // Reaping the first daemon makes sure that it has ended and let go of the port before the next
  // one starts.
  first.wait(5s);
  // Replaces the log that already has the listening line, so the wait below can only be met by the
  // second daemon.
  sandbox.write_file(kLog, "[INFO] a line from the previous run\n");
  start();
  wait_listening();
  EXPECT_EQ(sandbox.read_file(kLog)->find("previous run"), std::string::npos);
}

TEST_F(DaemonTest, PortTakenEndsWithStatusOneAndTheChainOnStandardError) {
  start();
  wait_listening();
  auto& second = start();
  auto status = second.wait(20s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 1);
  std::string err = second.stderr_text();
  EXPECT_EQ(err.rfind("Error: server errored", 0), 0u) << err;
  auto bind = err.find("failed to bind port");
  auto in_use = err.find("Address already in use");
  EXPECT_NE(bind, std::string::npos) << err;
  EXPECT_NE(in_use, std::string::npos) << err;
  // The outer context comes before its cause. The two checks against npos are needed as well: npos
  // is the largest value, so a missing cause would pass this comparison.
  EXPECT_LT(bind, in_use);
}

}  // namespace
}  // namespace tarn
