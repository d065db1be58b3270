// The platform layer's file operations and error mapping, the same on
// every system (the per-system details are in platform_posix_test.cpp and
// platform_windows_test.cpp).
#include "tarn/base/platform/files.hpp"
#include "tarn/base/platform/program.hpp"
#include "tarn/base/platform/random.hpp"
#include "tarn/base/runtime.hpp"
#include "tarn/testing/files.hpp"
#include "tarn/testing/temp_dir.hpp"

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <array>

namespace tarn {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(PlatformFiles, ReplaceFileLeavesTheNewFileWholeAndNothingElse) {
  TempDir dir("platform");
  auto path = dir.path() / "profile.toml";
  ASSERT_TRUE(platform::replace_file(path, "first\n", platform::Access::Owner));
  EXPECT_EQ(testing::read_file(path), "first\n");
  std::string big(300 * 1024, 'x');
  ASSERT_TRUE(platform::replace_file(path, big, platform::Access::Readable));
  EXPECT_EQ(testing::read_file(path), big);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"profile.toml"});
}

TEST(PlatformFiles, ReplaceFileInAMissingFolderFailsAndSaysWhere) {
  TempDir dir("platform");
  auto path = dir.path() / "missing" / "file";
  auto written = platform::replace_file(path, "x", platform::Access::Owner);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind(), ErrorKind::NotFound) << written.error().to_string();
  EXPECT_NE(written.error().to_string().find("file"), std::string::npos);
}

TEST(PlatformFiles, RenameNoReplaceNeverReplaces) {
  TempDir dir("platform");
  auto a = dir.path() / "a", b = dir.path() / "b";
  testing::write_file(a, "device a");
  testing::write_file(b, "device b");
  auto refused = platform::rename_no_replace(a, b);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::AlreadyExists) << refused.error().to_string();
  EXPECT_EQ(testing::read_file(a), "device a");
  EXPECT_EQ(testing::read_file(b), "device b");

  auto missing = platform::rename_no_replace(dir.path() / "none", dir.path() / "c");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::NotFound) << missing.error().to_string();

  ASSERT_TRUE(platform::rename_no_replace(a, dir.path() / "c"));
  EXPECT_EQ(testing::read_file(dir.path() / "c"), "device a");
  EXPECT_FALSE(fs::exists(a));
}

TEST(PlatformFiles, StampChangesWhenAFileIsReplacedByOneOfTheSameSize) {
  TempDir dir("platform");
  auto path = dir.path() / "p";
  EXPECT_FALSE(platform::file_stamp(path));
  ASSERT_TRUE(platform::replace_file(path, "key = 1", platform::Access::Owner));
  auto first = platform::file_stamp(path);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->size, 7u);
  EXPECT_EQ(platform::file_stamp(path), first);
  // Written within the same tick of a coarse clock: the identity differs.
  ASSERT_TRUE(platform::replace_file(path, "key = 2", platform::Access::Owner));
  EXPECT_NE(platform::file_stamp(path), first);
}

TEST(PlatformFiles, AHeldFileIsReadableHeldOnceAndGoneWithItsHolder) {
  TempDir dir("platform");
  auto path = dir.path() / "NAME.state";
  {
    auto held = platform::HeldFile::take(path);
    ASSERT_TRUE(held) << held.error().to_string();
    ASSERT_TRUE(held->has_value());
    (*held)->rewrite("state = connecting, and more\n");
    (*held)->rewrite("state = connected\n");
    EXPECT_EQ(platform::read_held_file(path, 4096), "state = connected\n");
    EXPECT_EQ(platform::read_held_file(path, 5), "state");

    auto second = platform::HeldFile::take(path);
    ASSERT_TRUE(second) << second.error().to_string();
    EXPECT_FALSE(second->has_value()) << "a file held already was taken again";
  }
  EXPECT_FALSE(fs::exists(path));
  EXPECT_FALSE(platform::read_held_file(path, 4096));
}

TEST(PlatformFiles, AFileNobodyHoldsIsStale) {
  TempDir dir("platform");
  auto path = dir.path() / "NAME.state";
  testing::write_file(path, "pid = 4242\nstate = connected\n");
  EXPECT_FALSE(platform::read_held_file(path, 4096));
  auto held = platform::HeldFile::take(path);
  ASSERT_TRUE(held && held->has_value());
}

TEST(PlatformFiles, APrivateFileIsMadeOnceAndReadBack) {
  TempDir dir("platform");
  auto path = dir.path() / "tarn.key";
  auto missing = platform::read_private_file(path, 4096);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::NotFound);
  auto made = platform::create_private_file(path, "first key");
  ASSERT_TRUE(made) << made.error().to_string();
  EXPECT_TRUE(*made);
  // A second maker finds it there and leaves it.
  auto again = platform::create_private_file(path, "second key");
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_FALSE(*again);
  EXPECT_EQ(platform::read_private_file(path, 4096).value(), "first key");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"tarn.key"});

  auto large = platform::read_private_file(path, 4);
  ASSERT_FALSE(large);
  EXPECT_EQ(large.error().kind(), ErrorKind::FileTooLarge);
  auto folder = platform::read_private_file(dir.path(), 4096);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().kind(), ErrorKind::InvalidData) << folder.error().to_string();

  // One that others may read is refused, saying why.
  ASSERT_TRUE(platform::replace_file(dir.path() / "shared.key", "key", platform::Access::Readable));
  auto shared = platform::read_private_file(dir.path() / "shared.key", 4096);
  ASSERT_FALSE(shared);
  EXPECT_EQ(shared.error().kind(), ErrorKind::PermissionDenied) << shared.error().to_string();
}

TEST(PlatformFiles, OpenForReadingSaysWhatIsMissing) {
  TempDir dir("platform");
  EXPECT_LT(platform::open_for_reading(dir.path() / "none"), 0);
  auto error = Error::last_os_error();
  EXPECT_EQ(error.kind(), ErrorKind::NotFound) << error.to_string();
}

// Asio's socket errors are the system's (Winsock's on Windows): they keep
// their kinds, which the gateway and the link tell apart.
TEST(PlatformErrors, SocketErrorsKeepTheirKinds) {
  asio::io_context ctx;
  asio::ip::tcp::acceptor closed(ctx, {asio::ip::address_v4::loopback(), 0});
  auto port = closed.local_endpoint().port();
  closed.close();
  asio::ip::tcp::socket socket(ctx);
  boost::system::error_code ec;
  socket.connect({asio::ip::address_v4::loopback(), port}, ec);
  ASSERT_TRUE(ec);
  auto refused = io_error(ec);
  EXPECT_EQ(refused.kind(), ErrorKind::ConnectionRefused) << refused.to_string();

  asio::ip::tcp::acceptor holder(ctx, {asio::ip::address_v4::loopback(), 0});
  asio::ip::tcp::acceptor second(ctx);
  second.open(asio::ip::tcp::v4());
  second.bind(holder.local_endpoint(), ec);
  ASSERT_TRUE(ec);
  auto taken = io_error(ec);
  EXPECT_EQ(taken.kind(), ErrorKind::AddrInUse) << taken.to_string();
  EXPECT_NE(taken.to_string().find("os error"), std::string::npos) << taken.to_string();
}

TEST(PlatformRandom, FillsLargeAndEmptyBuffers) {
  std::vector<std::uint8_t> big(1 << 20);
  ASSERT_TRUE(platform::random_bytes(big));
  // A megabyte of zeros would be a source that wrote nothing.
  EXPECT_NE(std::count(big.begin(), big.end(), 0), std::ptrdiff_t(big.size()));
  std::array<std::uint8_t, 32> a{}, b{};
  ASSERT_TRUE(platform::random_bytes(a));
  ASSERT_TRUE(platform::random_bytes(b));
  EXPECT_NE(a, b);
  EXPECT_TRUE(platform::random_bytes({}));
}

TEST(PlatformProgram, OwnPathAndProcessId) {
  auto self = platform::own_program_path();
  EXPECT_TRUE(self.is_absolute()) << self.string();
  EXPECT_TRUE(fs::exists(self)) << self.string();
  EXPECT_GT(platform::current_process_id(), 0);
}

}  // namespace
}  // namespace tarn
