// Who may use the control socket: the daemon runs as root under the file-
// creation mask of its launchd job, and the companion app connects as user
// mobile (uid 501).
#include "plist.hpp"

#include "tarn/testing/sandbox.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

namespace tarn::packaging {
namespace {

using namespace std::chrono_literals;
using testing::Sandbox;

const std::string kStorage = "/var/mobile/Library/local.tarn.daemon";
const std::string kSocket = "/tmp/local.tarn.daemon.sock";
constexpr uid_t kMobile = 501;
// launchd's mask for a job that sets none.
constexpr mode_t kLaunchdDefaultMask = 022;

// Reads the mask from the job's template in the source tree, so the packaged case follows whatever
// the job declares. A missing file or key throws, which fails the test instead of letting it run
// under a guessed mask.
mode_t packaged_mask() {
  auto job = read_plist(std::filesystem::path(TARN_SOURCE_DIR) /
                        "daemon/packaging/local.tarn.daemon.plist.in");
  auto mask = job ? integer_at(job.get(), "Umask") : std::nullopt;
  if (!mask) throw std::runtime_error("the launchd job has no Umask");
  return static_cast<mode_t>(*mask);
}

struct Case {
  std::string name;
  bool packaged;  // the job's mask, or launchd's default
  bool mobile_connects;
};

// googletest finds this by argument-dependent lookup; without it a failing case would be printed
// as raw bytes.
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class SocketAccess : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp and keeps the test body from running, so no daemon is spawned.
    if (!sandbox_.can_switch_user()) GTEST_SKIP() << "needs root to run programs as mobile";
    mask_ = GetParam().packaged ? packaged_mask() : kLaunchdDefaultMask;
    sandbox_.spawn({testing::program_path("tarn_server")}, Sandbox::SpawnOptions{.umask = mask_});
    // A fatal failure here also skips the test body, which stats the socket without waiting for
    // it.
    ASSERT_TRUE(sandbox_.wait_for_text(kStorage + "/daemon.log", "listening on port 28988", 30s))
        << sandbox_.read_file(kStorage + "/daemon.log").value_or("(no log)");
  }
  Sandbox::Output pubkey(std::optional<uid_t> as) {
    return sandbox_.run({testing::program_path("tarnctl"), "pubkey"},
                        Sandbox::SpawnOptions{.uid = as, .gid = as});
  }
  // Takes the expected key from the daemon's own storage, so that the comparison does not rest on
  // the socket under test.
  std::string key_file_public() {
    return nlohmann::json::parse(*sandbox_.read_file(kStorage + "/tarn.key"))["p"]
        .get<std::string>();
  }

  Sandbox sandbox_;
  mode_t mask_ = 0;
};

TEST_P(SocketAccess, MobileConnectsOnlyUnderThePackagedMask) {
  struct stat st {};
  ASSERT_EQ(::stat(sandbox_.host(kSocket).c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 0777, 0777 & ~mask_);

  std::string key = key_file_public();
  // Root is served either way: the daemon itself is fine.
  auto by_root = pubkey(std::nullopt);
  EXPECT_EQ(by_root.status, 0) << by_root.err;
  EXPECT_EQ(by_root.out, key + "\n");

  auto by_mobile = pubkey(kMobile);
  if (GetParam().mobile_connects) {
    EXPECT_EQ(by_mobile.status, 0) << by_mobile.err;
    EXPECT_EQ(by_mobile.out, key + "\n");
  } else {
    // The socket refused it: tarnctl ran and could not connect.
    EXPECT_EQ(by_mobile.status, 3) << by_mobile.err;
    EXPECT_EQ(by_mobile.out, "");
    EXPECT_NE(by_mobile.err.find("tarnctl: cannot reach the daemon at " + kSocket +
                                 ": Permission denied"),
              std::string::npos)
        << by_mobile.err;
  }
}

INSTANTIATE_TEST_SUITE_P(Masks, SocketAccess,
                         ::testing::Values(Case{"packaged", true, true},
                                           Case{"launchd_default", false, false}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace tarn::packaging
