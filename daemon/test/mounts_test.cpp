// Mount resolution and the mount table, in-process over a scratch device.
#include "tarn/daemon/mounts.hpp"

#include "dav_call.hpp"
#include "tarn/testing/device_data.hpp"
#include "tarn/testing/log_capture.hpp"
#include "tarn/testing/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

namespace tarn::daemon {
namespace {

namespace fs = std::filesystem;
using config::MountPreset;
using config::MountType;
using log::Level;
using testing::LogCapture;

TEST(ValidMountName, Cases) {
  struct Case {
    std::string_view name;
    bool valid;
  } cases[] = {
      {"Camera_Roll", true},
      {"docs-2.0", true},
      {"\xc3\x89"
       "crits",
       true},                                  // Écrits
      {"\xe5\x86\x99\xe7\x9c\x9f", true},      // 写真: letters without case
      {"\xd9\xa3\xe2\x85\xa7\xc2\xbd", true},  // ٣ Ⅷ ½: Nd, Nl, No
      {"\xe1\xb4\xac", true},                  // ᴬ: a modifier letter (Lm, Alphabetic)
      {"\xe2\x93\x90", true},                  // ⓐ: So, yet Alphabetic
      {"tarn2", true},
      {"tar", true},
      // No segment of a path a request could name, and as a prefix each
      // would put the mount at the root.
      {"", false},
      {".", false},
      {"..", false},
      {"...", true},
      {".a", true},
      {"My Photos", false},
      {"a/b", false},
      {"a:b", false},
      {"x+y", false},
      {"a%20b", false},
      {"tarn", false},
      {"TARN", false},
      {"Tarn", false},
      {"tArN", false},
      {"\xef\xbd\x94\xef\xbd\x81\xef\xbd\x92\xef\xbd\x8e", true},  // full-width "tarn" is not ASCII
      {"a\xc2\xa0"
       "b",
       false},                             // no-break space
      {"\xf0\x9f\x93\xb7", false},         // 📷
      {"a\xcc\x81", false},                // a combining accent is a mark (Mn), not Alphabetic
      {"\xe0\xa4\x95\xe0\xa4\xbe", true},  // का: a Mc sign that is Alphabetic
  };
  for (const auto& c : cases) {
    EXPECT_EQ(valid_mount_name(c.name), c.valid) << c.name;
  }
  EXPECT_FALSE(valid_mount_name(std::string_view("a\0b", 3)));
}

// Builds a small device tree in a scratch folder for each test. Folders that a test expects to be
// missing, such as the app and group containers, are left out here and created by the test that
// needs them.
struct DeviceTest : ::testing::Test {
  std::optional<tarn::testing::TempDir> tmp;
  fs::path root;
  DevicePaths paths;
  // This refers to a capture obtained from install(), not one made fresh here, so SetUp ends by
  // clearing it and a test counts just its own records.
  LogCapture& log = LogCapture::install();

  void SetUp() override {
    root = tmp.emplace("mounts").path();
    paths = DevicePaths{root / "storage", root / "sock", root / "mobile"};
    fs::create_directories(paths.storage);
    fs::create_directories(paths.documents());
    // The folder for the iCloud identifier "a.b.c": each dot of the identifier becomes a tilde in
    // the folder name.
    fs::create_directories(paths.mobile_documents() / "a~b~c");
    std::ofstream(paths.documents() / "note.txt") << "in documents";
    std::ofstream(paths.mobile_documents() / "a~b~c" / "cloud.txt") << "in icloud";
    std::ofstream(root / "plain") << "a file";
    // A link to a folder counts as a folder. The "Linked" case serves note.txt through it, and its
    // log line shows the link's own path, not the target's.
    fs::create_directory_symlink(paths.documents(), root / "link");
    log.clear();
  }
  void TearDown() override { tmp.reset(); }

  // The records of the mount resolution target.
  std::vector<testing::CapturedRecord> mount_lines() {
    std::vector<testing::CapturedRecord> out;
    for (auto& r : log.records()) {
      // Other targets share the capture, so without this filter the checks for exactly one record
      // could count unrelated lines.
      if (r.target == kMountTarget) out.push_back(r);
    }
    return out;
  }
};

TEST_F(DeviceTest, EveryKindResolvesOrIsRefusedWithItsLine) {
  const std::string m = paths.mobile.string();
  std::string tilded = paths.documents().string();
  std::replace(tilded.begin(), tilded.end(), '.', '~');
  struct Case {
    std::string name;
    MountType mount;
    Level level;
    std::string line;
    std::string probe;  // a file the handler then serves, if any
    std::string content;
  } cases[] = {
      {"Docs", MountType::path(paths.documents().string()), Level::Info,
       "Mount 'Docs' -> " + m + "/Documents", "/Docs/note.txt", "in documents"},
      {"Linked", MountType::path((root / "link").string()), Level::Info,
       "Mount 'Linked' -> " + (root / "link").string(), "/Linked/note.txt", "in documents"},
      {"Plain", MountType::path((root / "plain").string()), Level::Error,
       "Mount 'Plain' -> " + (root / "plain").string() + " DOESN'T EXIST", "", ""},
      {"Gone", MountType::path((root / "gone").string()), Level::Error,
       "Mount 'Gone' -> " + (root / "gone").string() + " DOESN'T EXIST", "", ""},
      {"Cloud", MountType::icloudbundle("a.b.c"), Level::Info,
       "Mount 'Cloud' -> " + m + "/Library/Mobile Documents/a~b~c", "/Cloud/cloud.txt",
       "in icloud"},
      {"NoCloud", MountType::icloudbundle("x.y"), Level::Error,
       "Mount 'NoCloud' -> " + m + "/Library/Mobile Documents/x~y DOESN'T EXIST", "", ""},
      {"Home", MountType::preset(MountPreset::home), Level::Info, "Mount 'Home' -> " + m,
       "/Home/Documents/note.txt", "in documents"},
      {"D", MountType::preset(MountPreset::documents), Level::Info,
       "Mount 'D' -> " + m + "/Documents", "/D/note.txt", "in documents"},
      // Set up without a camera roll on the device.
      {"Photos", MountType::preset(MountPreset::photos), Level::Info, "Mount 'Photos' -> Photos",
       "", ""},
      {"My Photos", MountType::preset(MountPreset::photos), Level::Warn,
       "Mount [My Photos] has an invalid name, skipping!", "", ""},
      {"tarn", MountType::preset(MountPreset::home), Level::Warn,
       "Mount [tarn] has an invalid name, skipping!", "", ""},
      {"a/b", MountType::path(paths.documents().string()), Level::Warn,
       "Mount [a/b] has an invalid name, skipping!", "", ""},
      {"", MountType::path(paths.documents().string()), Level::Warn,
       "Mount [] has an invalid name, skipping!", "", ""},
      {".", MountType::preset(MountPreset::home), Level::Warn,
       "Mount [.] has an invalid name, skipping!", "", ""},
      {"..", MountType::preset(MountPreset::documents), Level::Warn,
       "Mount [..] has an invalid name, skipping!", "", ""},
      // The system would stop reading the path at the NUL and serve the
      // folder before it.
      {"Nul", MountType::path(paths.documents().string() + std::string("\0junk", 5)), Level::Error,
       "Mount 'Nul' -> " + m + "/Documents" + std::string("\0junk", 5) + " DOESN'T EXIST", "", ""},
      {"NulEnd", MountType::path(paths.documents().string() + std::string("\0", 1)), Level::Error,
       "Mount 'NulEnd' -> " + m + "/Documents" + std::string("\0", 1) + " DOESN'T EXIST", "", ""},
      // An iCloud identifier is one more name inside the iCloud folder,
      // even when it begins with "/".
      {"Abs", MountType::icloudbundle(paths.documents().string()), Level::Error,
       "Mount 'Abs' -> " + m + "/Library/Mobile Documents/" + tilded + " DOESN'T EXIST", "", ""},
  };
  for (auto& c : cases) {
    log.clear();
    auto handler = create_dav_handler(paths, c.name, c.mount);
    EXPECT_EQ(bool(handler), c.level == Level::Info) << c.name;
    auto lines = mount_lines();
    ASSERT_EQ(lines.size(), 1u) << c.name;
    EXPECT_EQ(lines[0].level, c.level) << c.name;
    EXPECT_EQ(lines[0].message, c.line) << c.name;
    if (!c.probe.empty() && handler) {
      auto reply = testing::call(*handler, "GET", c.probe);
      EXPECT_EQ(reply.status, 200) << c.probe;
      EXPECT_EQ(reply.body, c.content) << c.probe;
    }
  }
}

TEST_F(DeviceTest, PathsAreLoggedInDisplayForm) {
  // The lone byte \xe9 is not valid UTF-8. The folder is still found by its raw bytes, and just
  // the logged text changes: the byte appears there as U+FFFD, which is ef bf bd in UTF-8.
  fs::path odd = root / "caf\xe9";  // Latin-1, not UTF-8
  fs::create_directory(odd);
  auto handler = create_dav_handler(paths, "Odd", MountType::path(odd.string()));
  EXPECT_TRUE(handler);
  auto lines = mount_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].message, "Mount 'Odd' -> " + root.string() + "/caf\xef\xbf\xbd");
}

// Both handlers share one folder on disk, so any difference in their answers comes from the mount
// name or from state held by the handler.
TEST_F(DeviceTest, EachHandlerServesUnderItsOwnNameWithItsOwnLocks) {
  auto a = create_dav_handler(paths, "A", MountType::path(paths.documents().string()));
  auto b = create_dav_handler(paths, "B", MountType::path(paths.documents().string()));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(testing::call(*a, "GET", "/A/note.txt").status, 200);
  // The file exists in the shared folder, so the 404 comes from the prefix: a handler answers just
  // for paths under its own name.
  EXPECT_EQ(testing::call(*a, "GET", "/B/note.txt").status, 404);
  const std::string lock_body =
      R"(<?xml version="1.0"?><D:lockinfo xmlns:D="DAV:"><D:lockscope><D:exclusive/></D:lockscope>)"
      R"(<D:locktype><D:write/></D:locktype></D:lockinfo>)";
  EXPECT_EQ(testing::call(*a, "LOCK", "/A/note.txt", {}, lock_body).status, 200);
  // The LOCK above must come first. This PUT presents no lock token, so the exclusive lock turns
  // it away with 423 and note.txt keeps its content.
  EXPECT_EQ(testing::call(*a, "PUT", "/A/note.txt", {}, "x").status, 423);
  // The same folder through another mount: that lock is not seen there.
  EXPECT_EQ(testing::call(*b, "PUT", "/B/note.txt", {}, "changed").status, 204);
}

// The one test that builds BUNDLES: once built, it stays for the process.
TEST_F(DeviceTest, ContainerKindsWaitForAContainerMapThatCanBeBuilt) {
  // No container folders yet: the build fails, is reported and refuses.
  auto early = create_dav_handler(paths, "App", MountType::bundle("com.example.app"));
  EXPECT_FALSE(early);
  auto lines = mount_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, Level::Error);
  EXPECT_TRUE(lines[0].message.starts_with("failed to read AppGroup container"))
      << lines[0].message;
  EXPECT_NE(lines[0].message.find("No such file or directory (os error 2)"), std::string::npos);

  using testing::Identifier;
  using testing::PlistEncoding;
  auto group = paths.app_groups() / "G";
  auto app = paths.app_data() / "A";
  testing::write_container(group, Identifier::of("group.com.apple.FileProvider.LocalStorage"),
                           PlistEncoding::Binary);
  testing::write_container(app, Identifier::of("com.example.app"), PlistEncoding::Xml);
  fs::create_directories(group / "File Provider Storage");
  struct Case {
    std::string name;
    MountType mount;
    std::optional<std::string> line;
    bool served;
  } cases[] = {
      {"App", MountType::bundle("com.example.app"), "Mount 'App' -> " + app.string(), true},
      {"Local", MountType::preset(MountPreset::localfiles),
       "Mount 'Local' -> " + (group / "File Provider Storage").string(), true},
      {"Unknown", MountType::bundle("com.example.none"), std::nullopt, false},
      {"bad name", MountType::bundle("com.example.app"),
       "Mount [bad name] has an invalid name, skipping!", false},
  };
  for (auto& c : cases) {
    log.clear();
    EXPECT_EQ(bool(create_dav_handler(paths, c.name, c.mount)), c.served) << c.name;
    auto lines = mount_lines();
    if (!c.line) {
      EXPECT_TRUE(lines.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(lines.size(), 1u) << c.name;
    EXPECT_EQ(lines[0].message, *c.line);
  }
  // Without its "File Provider Storage" folder, localfiles is a missing folder.
  fs::remove(group / "File Provider Storage");
  log.clear();
  EXPECT_FALSE(create_dav_handler(paths, "Local", MountType::preset(MountPreset::localfiles)));
  ASSERT_EQ(mount_lines().size(), 1u);
  EXPECT_EQ(mount_lines()[0].message,
            "Mount 'Local' -> " + (group / "File Provider Storage").string() + " DOESN'T EXIST");
}

// Adds a mount table that lasts for one test, so successive loads act on the same table and can be
// compared before and after.
struct LoadTest : DeviceTest {
  RwLock<MountTable> table;

  // Runs the load to its end before returning. The target names where the load's own records go,
  // while records about single mounts go to the mount target.
  Result<void> load(std::string_view target = "tarn_server") {
    return testing::run_task(load_mounts(paths, table, target));
  }
  // Returns handler addresses as well as names, so two equal results mean the very same handlers
  // were kept. Names alone would not show a handler that had been rebuilt. The pointers own
  // nothing and are just compared.
  std::map<std::string, http::Handler*> contents() {
    return testing::with_read(table, [](const MountTable& t) {
      std::map<std::string, http::Handler*> out;
      for (auto& [name, h] : t) out[name] = h.get();
      return out;
    });
  }
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (auto& [name, h] : contents()) out.push_back(name);
    return out;
  }
  // The temporary stream truncates the old file and closes at the end of the statement, so the new
  // text is written out before a load reads it.
  void write_mounts(std::string_view json) { std::ofstream(paths.mounts_file()) << json; }
  std::vector<testing::CapturedRecord> lines(std::string_view target) {
    std::vector<testing::CapturedRecord> out;
    for (auto& r : log.records()) {
      if (r.target == target) out.push_back(r);
    }
    return out;
  }
};

TEST_F(LoadTest, AMissingOrBrokenFileLeavesTheTableAsItWas) {
  write_mounts(R"({"Docs": {"preset": "documents"}})");
  ASSERT_TRUE(load());
  auto before = contents();
  ASSERT_EQ(before.size(), 1u);

  fs::remove(paths.mounts_file());
  log.clear();
  // A target other than the default shows that the failure is reported under the name the caller
  // passed.
  EXPECT_FALSE(load("tarn_server::ipc::reload"));
  auto read = lines("tarn_server::ipc::reload");
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(read[0].level, Level::Error);
  EXPECT_EQ(read[0].message, "failed to read mounts.json: No such file or directory (os error 2)");
  EXPECT_EQ(contents(), before);

  // Four ways to fail: a missing closing brace, a string where a mount object belongs, text after
  // a complete object, and a key that is not UTF-8.
  for (std::string_view broken : {R"({"Docs": {"preset": "documents"})", R"({"a": "photos"})",
                                  "{} x", "{\"\xff\": {\"path\": \"/\"}}"}) {
    write_mounts(broken);
    log.clear();
    EXPECT_FALSE(load()) << broken;
    auto parse = lines("tarn_server");
    ASSERT_EQ(parse.size(), 1u) << broken;
    EXPECT_EQ(parse[0].level, Level::Error);
    EXPECT_TRUE(parse[0].message.starts_with("failed to read mounts.json: ")) << parse[0].message;
    // Checks that some reason follows the prefix without fixing its wording.
    EXPECT_GT(parse[0].message.size(), std::string_view("failed to read mounts.json: ").size());
    EXPECT_EQ(contents(), before) << broken;
  }
}

TEST_F(LoadTest, AListBeyondTheCapsIsRefusedWholeAndTheTableKept) {
  auto list = [](std::size_t n) {
    std::string json = "{";
    for (std::size_t i = 0; i < n; ++i) {
      json += (i > 0 ? ", \"m" : "\"m") + std::to_string(i) + "\": {\"preset\": \"documents\"}";
    }
    return json + "}";
  };
  write_mounts(list(kMaxMounts));
  ASSERT_TRUE(load());
  auto before = contents();
  ASSERT_EQ(before.size(), kMaxMounts);

  struct Case {
    std::string text, says;
  } cases[] = {
      {list(kMaxMounts + 1), "failed to read mounts.json: 1025 mounts, more than the 1024 served"},
      // Well-formed, but longer than is read.
      {std::string(kMaxMountsFile - 1, ' ') + "{}", "failed to read mounts.json: file too large"},
  };
  for (const auto& c : cases) {
    write_mounts(c.text);
    log.clear();
    EXPECT_FALSE(load()) << c.says;
    auto read = lines("tarn_server");
    ASSERT_EQ(read.size(), 1u) << c.says;
    EXPECT_EQ(read[0].message, c.says);
    EXPECT_EQ(contents(), before) << c.says;
  }
  // At the byte limit itself the file is read.
  write_mounts(std::string(kMaxMountsFile - 2, ' ') + "{}");
  EXPECT_TRUE(load());
  EXPECT_TRUE(names().empty());
}

TEST_F(LoadTest, ASuccessfulLoadReplacesTheWholeTableAndReleasesTheOldHandlers) {
  write_mounts(R"({"Docs": {"preset": "documents"}, "Home": {"preset": "home"}})");
  ASSERT_TRUE(load());
  std::weak_ptr<http::Handler> old_docs = testing::with_read(table, [](const MountTable& t) {
    return t.at("Docs");
  });

  write_mounts(R"({"Docs": {"path": "/nowhere/at/all"},
                   "Cloud": {"icloudbundle": "a.b.c"},
                   "bad name": {"preset": "home"},
                   "Twice": {"preset": "home"},
                   "Twice": {"preset": "documents"}})");
  log.clear();
  ASSERT_TRUE(load());
  EXPECT_EQ(names(), (std::vector<std::string>{"Cloud", "Twice"}));
  EXPECT_TRUE(old_docs.expired());
  auto info = lines("tarn_server");
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(info[0].level, Level::Info);
  EXPECT_EQ(info[0].message, "loaded mounts.json");
  // The later member of a name given twice is the one built.
  bool later = false;
  for (auto& r : mount_lines())
    later |= r.message == "Mount 'Twice' -> " + paths.documents().string();
  EXPECT_TRUE(later);

  // Every mount refused still loads, and empties the table.
  write_mounts(R"({"tarn": {"preset": "home"}, "x": {"path": "/nowhere/at/all"}})");
  ASSERT_TRUE(load());
  EXPECT_TRUE(names().empty());
}

}  // namespace
}  // namespace tarn::daemon
