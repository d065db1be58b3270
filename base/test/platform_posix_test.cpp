// The POSIX side of the platform layer: modes of what is made private or
// readable, and programs run to their end.
#include "tarn/base/platform/files.hpp"
#include "tarn/base/platform/program.hpp"
#include "tarn/testing/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace tarn {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(PlatformPosix, PrivateThingsAreTheUsersAlone) {
  TempDir dir("platform");
  auto folder = dir.path() / "a" / "tarn";
  ASSERT_TRUE(platform::make_private_directory(folder));
  EXPECT_EQ(mode_of(folder), 0700u);
  ASSERT_TRUE(platform::make_private_directory(folder));  // there already

  ASSERT_TRUE(platform::replace_file(folder / "key", "secret", platform::Access::Owner));
  EXPECT_EQ(mode_of(folder / "key"), 0600u);
  ASSERT_TRUE(platform::replace_file(folder / "unit", "text", platform::Access::Readable));
  EXPECT_EQ(mode_of(folder / "unit"), 0644u);

  auto held = platform::HeldFile::take(folder / "NAME.state");
  ASSERT_TRUE(held && held->has_value());
  EXPECT_EQ(mode_of(folder / "NAME.state"), 0600u);
}

TEST(PlatformPosix, ProgramsRunToTheirEnd) {
  auto said = platform::run_program({"sh", "-c", "echo out; echo err >&2; exit 3"});
  EXPECT_EQ(said.status, 3);
  EXPECT_EQ(said.out, "out\n");
  EXPECT_EQ(said.err, "err\n");

  EXPECT_EQ(platform::run_program({"tarn-no-such-program"}).status, -1);

  auto slow = platform::run_program({"sleep", "10"}, std::chrono::milliseconds(200));
  EXPECT_EQ(slow.status, -1);
  EXPECT_EQ(slow.err, "did not finish in time");
}

}  // namespace
}  // namespace tarn
