#include "tarn/daemon/bundles.hpp"

#include "dav_call.hpp"
#include "tarn/daemon/commands.hpp"
#include "tarn/testing/device_data.hpp"
#include "tarn/testing/log_capture.hpp"
#include "tarn/testing/temp_dir.hpp"

#include <gtest/gtest.h>

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <future>

// A folder listing that fails where a test says, as a damaged disk makes
// it: this readdir stands in front of the C library's for the whole test
// program and passes every call through while no fault is set.
namespace listing_fault {
// Reading this entry fails (the entry is used up, as a bad one would be).
std::string unreadable;
// This many reads fail before the listing goes on.
int failures_ahead = 0;
}  // namespace listing_fault

// RTLD_NEXT finds the next definition after this one, so the real function is called and not this
// one again. Returning null with errno set is how readdir reports an error; at the plain end of a
// folder errno is left alone.
extern "C" dirent* readdir(DIR* dir) {
  using Fn = dirent* (*)(DIR*);
  static Fn real = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "readdir"));
  // This returns before the real call, so the position in the folder does not move: the same entry
  // is still ahead once the count has run down to 0.
  if (listing_fault::failures_ahead > 0) {
    --listing_fault::failures_ahead;
    errno = EIO;
    return nullptr;
  }
  dirent* entry = real(dir);
  if (entry && !listing_fault::unreadable.empty() && listing_fault::unreadable == entry->d_name) {
    errno = EIO;
    return nullptr;
  }
  return entry;
}

namespace tarn::daemon {
namespace {

using namespace std::chrono_literals;

namespace fs = std::filesystem;

using testing::Identifier;
using testing::PlistEncoding;
using testing::write_container;

// The directory sits in an optional so that a test can call TearDown and SetUp itself and get a
// fresh tree for each of its cases.
struct ContainersTest : ::testing::Test {
  std::optional<tarn::testing::TempDir> tmp;
  fs::path root;
  DevicePaths paths;
  void SetUp() override {
    root = tmp.emplace("bundles").path();
    paths = DevicePaths{root / "storage", root / "sock", root / "mobile"};
    fs::create_directories(paths.app_groups());
    fs::create_directories(paths.app_data());
  }
  void TearDown() override { tmp.reset(); }
};

TEST_F(ContainersTest, ReadsBothEncodingsAndSkipsWhatDeclaresNoTextIdentifier) {
  auto groups = paths.app_groups(), data = paths.app_data();
  write_container(groups / "G1", Identifier::of("group.com.apple.FileProvider.LocalStorage"),
                  PlistEncoding::Binary);
  write_container(groups / "G2", Identifier::of("com.example.shared"), PlistEncoding::Xml);
  write_container(data / "A1", Identifier::of("com.example.notes"), PlistEncoding::Xml);
  write_container(data / "A2", Identifier::of("com.example.shared"), PlistEncoding::Binary);
  write_container(data / "A3", Identifier::number(), PlistEncoding::Binary);
  write_container(data / "A4", Identifier::array(), PlistEncoding::Xml);
  write_container(data / "A5", Identifier::missing(), PlistEncoding::Xml);
  fs::create_directories(data / "A6");  // no metadata
  std::ofstream(data / "A6" / ".com.apple.mobile_container_manager.metadata.plist") << "junk";
  std::ofstream(data / "plain-file") << "not a container";

  auto map = scan_containers(paths);
  ASSERT_TRUE(map) << map.error().report();
  BundleMap expected{
      {"group.com.apple.FileProvider.LocalStorage", groups / "G1"},
      {"com.example.notes", data / "A1"},
      // Declared by a group and by an app: the app's own container wins.
      {"com.example.shared", data / "A2"},
  };
  EXPECT_EQ(*map, expected);
}

TEST_F(ContainersTest, UnreadableFolderFailsWithItsText) {
  struct Case {
    fs::path (DevicePaths::*missing)() const;
    std::string text;
  } cases[] = {
      {&DevicePaths::app_groups, "failed to read AppGroup container"},
      {&DevicePaths::app_data, "failed to read Applications container"},
  };
  // gtest has already run SetUp, so its tree is dropped first; each case then builds its own, in
  // which just one of the two folders is missing and the error text must name that one.
  TearDown();
  for (const auto& c : cases) {
    SetUp();
    fs::remove_all((paths.*c.missing)());
    auto map = scan_containers(paths);
    ASSERT_FALSE(map);
    EXPECT_EQ(map.error().message(), c.text);
    EXPECT_EQ(map.error().kind(), ErrorKind::NotFound);
    TearDown();
  }
  // Balances the TearDown that gtest runs after the body.
  SetUp();
}

struct ListingFaults : ContainersTest {
  // The faults are global to the program, so they are cleared before the base drops the directory;
  // otherwise they could hit its cleanup or the next test.
  void TearDown() override {
    listing_fault::unreadable.clear();
    listing_fault::failures_ahead = 0;
    ContainersTest::TearDown();
  }
};

TEST_F(ListingFaults, AnEntryThatCannotBeReadIsPassedOver) {
  for (const char* name : {"A1", "A2", "A3", "A4"}) {
    write_container(paths.app_data() / name, Identifier::of(std::string("com.example.") + name),
                    PlistEncoding::Xml);
  }
  write_container(paths.app_groups() / "G1", Identifier::of("group.shared"), PlistEncoding::Binary);
  // Whichever place the system lists it at, the entries after it count.
  listing_fault::unreadable = "A2";
  auto map = scan_containers(paths);
  ASSERT_TRUE(map) << map.error().report();
  EXPECT_EQ(*map, (BundleMap{{"group.shared", paths.app_groups() / "G1"},
                             {"com.example.A1", paths.app_data() / "A1"},
                             {"com.example.A3", paths.app_data() / "A3"},
                             {"com.example.A4", paths.app_data() / "A4"}}));
}

TEST_F(ListingFaults, AListingThatKeepsFailingFailsWithTheFoldersText) {
  write_container(paths.app_groups() / "G1", Identifier::of("group.shared"), PlistEncoding::Binary);
  // 63 failed reads in a row are entries passed over; the 64th gives up on
  // the folder, as a listing stuck at one place never moves on.
  listing_fault::failures_ahead = 63;
  auto passed = scan_containers(paths);
  ASSERT_TRUE(passed) << passed.error().report();
  EXPECT_EQ(passed->size(), 1u);

  listing_fault::failures_ahead = 64;
  auto stuck = scan_containers(paths);
  ASSERT_FALSE(stuck);
  EXPECT_EQ(stuck.error().to_string(),
            "failed to read AppGroup container: Input/output error (os error 5)");
}

TEST_F(ContainersTest, AMetadataFileThatIsNoRegularFileIsPassedOverAtOnce) {
  write_container(paths.app_data() / "A1", Identifier::of("com.example.notes"), PlistEncoding::Xml);
  auto fifo = paths.app_data() / "A2" / ".com.apple.mobile_container_manager.metadata.plist";
  fs::create_directories(fifo.parent_path());
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0) << std::strerror(errno);
  fs::create_directories(paths.app_data() / "A3" /
                         ".com.apple.mobile_container_manager.metadata.plist");

  auto scan = std::async(std::launch::async, [&] { return scan_containers(paths); });
  bool finished = scan.wait_for(10s) == std::future_status::ready;
  if (!finished) {
    // Let the stuck open go, so the test ends with its failure.
    int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (writer >= 0) ::close(writer);
  }
  EXPECT_TRUE(finished) << "the scan waited on a FIFO";
  auto map = scan.get();
  ASSERT_TRUE(map) << map.error().report();
  EXPECT_EQ(*map, (BundleMap{{"com.example.notes", paths.app_data() / "A1"}}));
}

TEST_F(ContainersTest, TheBundlesCommandReportsWhyTheScanFailed) {
  auto& log = testing::LogCapture::install();
  struct Case {
    fs::path (DevicePaths::*missing)() const;
    std::string line;
  } cases[] = {
      {&DevicePaths::app_groups,
       "failed to read AppGroup container: No such file or directory (os error 2)"},
      {&DevicePaths::app_data,
       "failed to read Applications container: No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    fs::create_directories(paths.app_groups());
    fs::create_directories(paths.app_data());
    fs::remove_all((paths.*c.missing)());
    log.clear();
    asio::io_context ctx;
    CommandContext context{paths, ctx.get_executor(), 28988, nullptr};
    auto reply = testing::run_task(bundles_command(context));
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().message(), "failed to list app bundles");
    auto lines = log.find(c.line, log::Level::Error);
    ASSERT_EQ(lines.size(), 1u) << c.line;
    EXPECT_EQ(lines[0].message, c.line);
    EXPECT_EQ(lines[0].target, "tarn_server::mount");
  }
}

// A missing folder and a path that is no folder both give an empty result, not an exception.
TEST(GetNameFromPlist, NothingForAFileOrAMissingFolder) {
  EXPECT_FALSE(get_name_from_plist("/nonexistent/folder"));
  EXPECT_FALSE(get_name_from_plist("/etc/hostname"));
}

}  // namespace
}  // namespace tarn::daemon
