#include "tarn/daemon/bundles.hpp"
#include "tarn/testing/device_data.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace tarn::daemon {
namespace {

namespace fs = std::filesystem;

using testing::Identifier;
using testing::PlistEncoding;
using testing::write_container;

struct ContainersTest : ::testing::Test {
  fs::path root;
  DevicePaths paths;
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "tarn-bundles-XXXXXX").string();
    root = ::mkdtemp(pattern.data());
    paths = DevicePaths{root / "storage", root / "sock", root / "mobile"};
    fs::create_directories(paths.app_groups());
    fs::create_directories(paths.app_data());
  }
  void TearDown() override { fs::remove_all(root); }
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
  fs::create_directories(data / "A6");                                     // no metadata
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
  SetUp();
}

TEST(GetNameFromPlist, NothingForAFileOrAMissingFolder) {
  EXPECT_FALSE(get_name_from_plist("/nonexistent/folder"));
  EXPECT_FALSE(get_name_from_plist("/etc/hostname"));
}

}  // namespace
}  // namespace tarn::daemon
