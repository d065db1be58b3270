#include "tarn/daemon/bundles.hpp"

#include <gtest/gtest.h>
#include <plist/plist.h>

#include <cstdlib>
#include <fstream>

namespace tarn::daemon {
namespace {

namespace fs = std::filesystem;

enum class Encoding { Xml, Binary };

// Writes a container metadata list whose identifier member is `id_node`.
void write_metadata(const fs::path& folder, plist_t id_node, Encoding encoding) {
  fs::create_directories(folder);
  plist_t dict = plist_new_dict();
  plist_dict_set_item(dict, "MCMMetadataContentClass", plist_new_uint(2));
  if (id_node) plist_dict_set_item(dict, "MCMMetadataIdentifier", id_node);
  char* data = nullptr;
  uint32_t len = 0;
  if (encoding == Encoding::Xml) {
    plist_to_xml(dict, &data, &len);
  } else {
    plist_to_bin(dict, &data, &len);
  }
  std::ofstream(folder / ".com.apple.mobile_container_manager.metadata.plist", std::ios::binary)
      .write(data, len);
  std::free(data);
  plist_free(dict);
}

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
  write_metadata(groups / "G1", plist_new_string("group.com.apple.FileProvider.LocalStorage"),
                 Encoding::Binary);
  write_metadata(groups / "G2", plist_new_string("com.example.shared"), Encoding::Xml);
  write_metadata(data / "A1", plist_new_string("com.example.notes"), Encoding::Xml);
  write_metadata(data / "A2", plist_new_string("com.example.shared"), Encoding::Binary);
  write_metadata(data / "A3", plist_new_uint(12345), Encoding::Binary);  // a number
  write_metadata(data / "A4", plist_new_array(), Encoding::Xml);          // an array
  write_metadata(data / "A5", nullptr, Encoding::Xml);                    // no identifier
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
