// The real tarn_server in a namespace sandbox: start-up, the log file, and
// the ways the process ends.
#include "tarn/testing/sandbox.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace tarn {
namespace {

using namespace std::chrono_literals;
using testing::Sandbox;

const std::string kStorage = "/var/mobile/Library/local.tarn.daemon";
const std::string kLog = kStorage + "/daemon.log";

struct DaemonTest : ::testing::Test {
  Sandbox sandbox;
  Sandbox::Process& start() { return sandbox.spawn({testing::program_path("tarn_server")}); }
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
  EXPECT_EQ(log.substr(log.size() - 31), "[INFO] listening on port 28988\n");
  EXPECT_TRUE(daemon.running());
}

TEST_F(DaemonTest, DebugRecordsReachNoFile) {
  start();
  wait_listening();
  int fd = sandbox.connect_tcp(28988);
  ASSERT_GE(fd, 0);
  ::close(fd);
  // Something written after the connection shows the log has caught up.
  auto& second = start();
  ASSERT_EQ(second.wait(20s), 1);
  EXPECT_EQ(sandbox.read_file(kLog)->find("accepted connection from"), std::string::npos);
}

TEST_F(DaemonTest, RestartEmptiesTheLog) {
  auto& first = start();
  wait_listening();
  first.kill(SIGKILL);
  first.wait(5s);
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
  EXPECT_LT(bind, in_use);
}

}  // namespace
}  // namespace tarn
