#include "tarn/daemon/photofs.hpp"

#include "dav_call.hpp"
#include "tarn/dav/handler.hpp"
#include "tarn/testing/log_capture.hpp"
#include "tarn/testing/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>

namespace tarn::daemon {
namespace {

namespace fs = std::filesystem;
using dav::DavPath;
using dav::FsErrc;
using testing::LogCapture;

DavPath P(std::string_view text) { return *DavPath::from_text(text); }

// The folder is 100 plus the number divided by 1000, rounded down: IMG_12345 gives 100 + 12 =
// 112APPLE. The number runs from "IMG_" to the first ".", or to the end of the name. It must parse
// as a whole and fit 16 bits, so 65535 is the last to map. A leading "+" parses; a minus sign, a
// letter or an inner space gives no path.
TEST(GetNewPath, Cases) {
  struct Case {
    std::string_view path;
    std::optional<std::string_view> real;
  } cases[] = {
      {"/IMG_0999.JPG", "/100APPLE/IMG_0999.JPG"},
      {"/IMG_1000.JPG", "/101APPLE/IMG_1000.JPG"},
      {"/IMG_12345.MOV", "/112APPLE/IMG_12345.MOV"},
      {"/IMG_0000.PNG", "/100APPLE/IMG_0000.PNG"},
      {"/IMG_65535.JPG", "/165APPLE/IMG_65535.JPG"},
      {"/IMG_0001", "/100APPLE/IMG_0001"},
      {"/IMG_0001.JPG.bak", "/100APPLE/IMG_0001.JPG.bak"},
      {"/IMG_+12.JPG", "/100APPLE/IMG_+12.JPG"},
      {"/x/y/IMG_0042.JPG", "/100APPLE/IMG_0042.JPG"},  // folders in the path are ignored
      {"/101APPLE/IMG_0042.JPG", "/100APPLE/IMG_0042.JPG"},
      // Trimmed to find the number, used untrimmed.
      {"/ IMG_2001.JPG ", "/102APPLE/ IMG_2001.JPG "},
      // The name is read once more as a request path, escapes decoded.
      {"/IMG_0001.J%50G", "/100APPLE/IMG_0001.JPG"},
      {"/IMG_0001.%2F", std::nullopt},  // decodes to a separator: refused
      {"/IMG_0001.%zz", std::nullopt},
      {"/IMG_0001%41.JPG", std::nullopt},  // the number runs to the first "."
      {"/IMG_70000.JPG", std::nullopt},
      {"/IMG_65536.JPG", std::nullopt},
      {"/IMG_.JPG", std::nullopt},
      {"/IMG_", std::nullopt},
      {"/IMG_+.JPG", std::nullopt},
      {"/IMG_-1.JPG", std::nullopt},
      {"/IMG_E0001.HEIC", std::nullopt},
      {"/img_0001.jpg", std::nullopt},
      {"/IMG0001.JPG", std::nullopt},
      {"/IMG_1 2.JPG", std::nullopt},
      {"/", std::nullopt},
      {"/100APPLE", std::nullopt},
  };
  for (const auto& c : cases) {
    auto real = get_new_path(P(c.path));
    if (c.real) {
      // Ends the test at the first name without a path, so the dereference below has a value.
      ASSERT_TRUE(real) << c.path;
      EXPECT_EQ(real->str(), *c.real) << c.path;
    } else {
      EXPECT_FALSE(real) << c.path << " -> " << (real ? real->str() : "");
    }
  }
}

// Outer white space is trimmed, then a 16-bit number must stand directly before a final "APPLE" in
// capitals: " 102APPLE " passes, "100 APPLE" does not. The rule is wider than what get_new_path
// produces, which runs from 100APPLE to 165APPLE.
TEST(IsPhotoFolder, Cases) {
  struct Case {
    std::string_view name;
    bool photo;
  } cases[] = {
      {"100APPLE", true},   {"101APPLE", true},  {" 102APPLE ", true}, {"\t103APPLE\n", true},
      {"0APPLE", true},     {"+5APPLE", true},   {"65535APPLE", true}, {"65536APPLE", false},
      {"APPLE", false},     {"ABCAPPLE", false}, {"100apple", false},  {"100APPLE.bak", false},
      {"100 APPLE", false}, {"-1APPLE", false},  {"DCIM", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_photo_folder(c.name), c.photo) << c.name;
}

// The stream is a temporary, closed at the end of its statement, so the content is written out
// before the test goes on.
void write(const fs::path& path, std::string_view content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << content;
}

// One PhotoFs serves both the direct calls and the handler's requests, so both see the same tree.
// GoogleTest makes a new fixture for each test, so a test may delete pictures or even DCIM.
struct PhotoFsTest : ::testing::Test {
  std::optional<tarn::testing::TempDir> tmp;
  fs::path root;
  fs::path dcim;
  std::shared_ptr<PhotoFs> photos;
  std::shared_ptr<dav::DavHandler> handler;
  LogCapture& log = LogCapture::install();

  void SetUp() override {
    root = tmp.emplace("photofs").path();
    dcim = root / "DCIM";
    write(dcim / "100APPLE" / "IMG_0001.JPG", "one");
    write(dcim / "100APPLE" / "IMG_0999.JPG", "nine-nine-nine");
    // 1500 maps to 101APPLE, so this file is listed but cannot be opened by its name.
    write(dcim / "100APPLE" / "IMG_1500.JPG", "misplaced");
    write(dcim / "100APPLE" / "IMG_E0001.HEIC", "edited");
    write(dcim / "101APPLE" / "IMG_1000.JPG", "thousand");
    // Trimming lets this folder count for listings, while the mapping builds "102APPLE" without
    // the spaces and misses the file.
    write(dcim / " 102APPLE " / "IMG_2000.MOV", "movie");
    write(dcim / "ABCAPPLE" / "IMG_0002.JPG", "not a photo folder");
    write(dcim / "APPLE" / "IMG_0003.JPG", "not one either");
    write(dcim / "IMG_0004.JPG", "loose in the camera roll");
    photos = std::make_shared<PhotoFs>(dcim.string());
    dav::HandlerConfig config;
    config.fs = photos;
    config.locks = std::make_shared<dav::LockStore>();
    config.prefix = "/Photos";
    handler = dav::make_dav_handler(std::move(config));
    // Comes last, so that a test counting log lines does not count those written during setup.
    log.clear();
  }
  void TearDown() override { tmp.reset(); }

  // A set hides order and repeats. The lambda takes its inputs as parameters because a coroutine
  // keeps those in its own frame, while captures stay in the lambda object. ASSERT_TRUE could not
  // be used inside: it expands to a plain return, which a coroutine does not allow.
  std::set<std::string> listing(const DavPath& path) {
    return testing::run_task([](PhotoFs& fs, DavPath path) -> Task<std::set<std::string>> {
      std::set<std::string> out;
      auto dir = co_await fs.read_dir(path, dav::ListOptions{});
      EXPECT_TRUE(dir);
      if (!dir) co_return out;
      while (auto e = co_await (*dir)->next()) {
        if (!*e) break;
        out.insert((*e)->name);
      }
      co_return out;
    }(*photos, path));
  }
};

TEST_F(PhotoFsTest, ListsEveryPhotoFolderAsOneWhateverThePath) {
  const std::set<std::string> expected{"IMG_0001.JPG",   "IMG_0999.JPG", "IMG_1500.JPG",
                                       "IMG_E0001.HEIC", "IMG_1000.JPG", "IMG_2000.MOV"};
  EXPECT_EQ(listing(P("/")), expected);
  EXPECT_EQ(listing(P("/100APPLE")), expected);

  auto reply = testing::call(*handler, "PROPFIND", "/Photos/", {{"Depth", "1"}});
  EXPECT_EQ(reply.status, 207);
  auto hrefs = testing::listed(reply.body);
  EXPECT_EQ(hrefs.size(), expected.size() + 1) << reply.body;
  EXPECT_TRUE(hrefs["/Photos/"]);
  EXPECT_FALSE(hrefs.at("/Photos/IMG_2000.MOV"));
  // Only the root is a folder.
  EXPECT_EQ(testing::call(*handler, "PROPFIND", "/Photos/100APPLE", {{"Depth", "1"}}).status, 404);
}

// The number alone decides: some/folder/IMG_1000.JPG is read from 101APPLE, and IMG_0002.JPG,
// which lies in ABCAPPLE, is looked for in 100APPLE and not found. In the last row the request
// decodes to "%2F", and the second decoding of the name turns that into a separator.
TEST_F(PhotoFsTest, OpensByNumberNotByWhereTheFileLies) {
  struct Case {
    std::string target;
    int status;
    std::string body;
  } cases[] = {
      {"/Photos/IMG_0001.JPG", 200, "one"},
      {"/Photos/IMG_0999.JPG", 200, "nine-nine-nine"},
      {"/Photos/IMG_1000.JPG", 200, "thousand"},
      {"/Photos/some/folder/IMG_1000.JPG", 200, "thousand"},
      {"/Photos/IMG_1500.JPG", 404, ""},    // looked for in 101APPLE
      {"/Photos/IMG_E0001.HEIC", 404, ""},  // listed, but no number
      {"/Photos/IMG_2000.MOV", 404, ""},    // the folder is " 102APPLE ", not 102APPLE
      {"/Photos/IMG_0002.JPG", 404, ""},
      {"/Photos/IMG_0004.JPG", 404, ""},
      {"/Photos/img_0001.jpg", 404, ""},
      {"/Photos/IMG_0001.%252F", 404, ""},  // refused by the path parser
  };
  for (const auto& c : cases) {
    auto reply = testing::call(*handler, "GET", c.target);
    EXPECT_EQ(reply.status, c.status) << c.target;
    if (c.status == 200) {
      EXPECT_EQ(reply.body, c.body) << c.target;
    }
  }
}

TEST_F(PhotoFsTest, WritesAndDeletesOnlyFilesThatMap) {
  EXPECT_EQ(testing::call(*handler, "PUT", "/Photos/IMG_0005.JPG", {}, "new").status, 201);
  EXPECT_TRUE(fs::exists(dcim / "100APPLE" / "IMG_0005.JPG"));
  // A sync client's upload keeps the picture's time.
  auto synced = testing::call(*handler, "PUT", "/Photos/IMG_1006.JPG",
                              {{"X-OC-Mtime", "1500000000"}}, "x");
  EXPECT_EQ(synced.status, 201);
  EXPECT_EQ(synced.headers.get("x-oc-mtime"), "accepted");
  struct stat st {};
  ASSERT_EQ(::stat((dcim / "101APPLE" / "IMG_1006.JPG").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1500000000);
  // A name of no picture is refused, and the client is told why.
  auto refused = testing::call(*handler, "PUT", "/Photos/notes.txt", {}, "x");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body,
            "403 Forbidden: the camera roll takes only pictures named IMG_ and a number, "
            "such as IMG_0001.JPG\n");
  EXPECT_FALSE(fs::exists(dcim / "notes.txt"));

  EXPECT_EQ(testing::call(*handler, "DELETE", "/Photos/IMG_0001.JPG").status, 204);
  EXPECT_FALSE(fs::exists(dcim / "100APPLE" / "IMG_0001.JPG"));
  EXPECT_EQ(testing::call(*handler, "DELETE", "/Photos/IMG_E0001.HEIC").status, 404);
  EXPECT_TRUE(fs::exists(dcim / "100APPLE" / "IMG_E0001.HEIC"));
}

TEST_F(PhotoFsTest, FolderStructureAndPropertiesCannotBeChanged) {
  auto tree = [&] {
    std::set<std::string> out;
    for (auto& e : fs::recursive_directory_iterator(dcim)) out.insert(e.path().string());
    return out;
  };
  auto before = tree();
  auto dest = [](std::string to) {
    return std::vector<std::pair<std::string, std::string>>{{"Destination", to}};
  };
  // Refusals say why: the camera roll has no folders of its own, and a
  // picture's number fixes its folder.
  struct Case {
    std::string method;
    std::string target;
    std::string destination;
    int status;
    std::string reason;
  } cases[] = {
      {"MKCOL", "/Photos/103APPLE", "", 403, "no folders"},
      {"MKCOL", "/Photos/IMG_3000", "", 403, "no folders"},
      {"MOVE", "/Photos/IMG_0999.JPG", "/Photos/IMG_0998.JPG", 403, "number decides its folder"},
      {"COPY", "/Photos/IMG_0999.JPG", "/Photos/IMG_0998.JPG", 403, ""},
      {"DELETE", "/Photos/100APPLE", "", 404, ""},
  };
  for (const auto& c : cases) {
    auto reply = c.destination.empty()
                     ? testing::call(*handler, c.method, c.target)
                     : testing::call(*handler, c.method, c.target, dest(c.destination));
    EXPECT_EQ(reply.status, c.status) << c.method << " " << c.target;
    EXPECT_NE(reply.body.find(c.reason), std::string::npos) << c.method << " " << reply.body;
  }
  EXPECT_EQ(before, tree());

  auto status = [](dav::FsResult<void> r) { return r ? 0 : r.error().status(); };
  EXPECT_EQ(status(testing::run_task(photos->create_dir(P("/IMG_0001")))), 403);
  EXPECT_EQ(status(testing::run_task(photos->remove_dir(P("/100APPLE")))), 404);
  EXPECT_EQ(status(testing::run_task(photos->rename(P("/IMG_0001.JPG"), P("/IMG_0002.JPG")))), 403);
  EXPECT_EQ(status(testing::run_task(photos->copy(P("/IMG_0001.JPG"), P("/IMG_0002.JPG")))), 403);
  EXPECT_FALSE(testing::run_task(photos->have_props(P("/IMG_0001.JPG"))));
  EXPECT_EQ(testing::run_task(photos->get_props(P("/IMG_0001.JPG"), true)).error().code(),
            FsErrc::NotImplemented);
  EXPECT_EQ(testing::run_task(photos->get_props(P("/notes.txt"), true)).error().code(),
            FsErrc::NotFound);
  EXPECT_EQ(testing::run_task(photos->get_prop(P("/IMG_0001.JPG"), {"urn:x", "y"})).error().code(),
            FsErrc::NotImplemented);
  EXPECT_EQ(testing::run_task(photos->get_prop(P("/x"), {"urn:x", "y"})).error().code(),
            FsErrc::NotFound);
  EXPECT_EQ(status(testing::run_task(photos->patch_props(P("/IMG_0001.JPG"), {}))), 501);
  EXPECT_EQ(status(testing::run_task(photos->patch_props(P("/x"), {}))), 404);
  EXPECT_EQ(before, tree());
}

TEST_F(PhotoFsTest, ClientsAreOfferedOnlyWhatTheCameraRollTakes) {
  // OPTIONS leaves out what would make folders or move pictures; the page
  // has no button for them.
  auto options = testing::call(*handler, "OPTIONS", "/Photos/");
  EXPECT_EQ(options.status, 200);
  auto allow = std::string(options.headers.get("allow").value_or(""));
  EXPECT_NE(allow.find("PUT"), std::string::npos) << allow;
  EXPECT_NE(allow.find("DELETE"), std::string::npos) << allow;
  for (const char* absent : {"MKCOL", "MOVE", "COPY"})
    EXPECT_EQ(allow.find(absent), std::string::npos) << allow;
  auto page = testing::call(*handler, "GET", "/Photos/");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("Upload files"), std::string::npos);
  EXPECT_EQ(page.body.find("New folder"), std::string::npos);
  EXPECT_NE(page.body.find("data-nomoves"), std::string::npos);

  // The free space is the disk's that holds the camera roll.
  auto quota = testing::run_task(photos->quota(P("/")));
  ASSERT_TRUE(quota);
  ASSERT_TRUE(quota->available);
  auto disk = fs::space(dcim);
  EXPECT_NEAR(double(*quota->available), double(disk.available), double(disk.capacity) * 0.01);
}

// The property is written through a LocalFs on the same folder, under the true path, since PhotoFs
// refuses to store one.
TEST_F(PhotoFsTest, ListingsCarryNoDeadProperties) {
  // A property stored on a picture by other means than this mount.
  dav::LocalFs local(dcim.string());
  std::vector<dav::PropChange> set{{{"urn:x", "tag"}, "stored"}};
  // Without a stored property the last check would hold for any reply, so the test is skipped
  // rather than passed.
  if (!testing::run_task(local.patch_props(P("/100APPLE/IMG_0001.JPG"), set))) {
    GTEST_SKIP() << "no extended attributes on this file system";
  }
  auto all = testing::call(*handler, "PROPFIND", "/Photos/", {{"Depth", "1"}});
  EXPECT_EQ(all.status, 207);
  EXPECT_NE(all.body.find("IMG_0001.JPG"), std::string::npos);
  EXPECT_EQ(all.body.find("urn:x"), std::string::npos) << all.body;
}

TEST_F(PhotoFsTest, AFolderThatCannotBeListedIsLoggedAndLeftOut) {
  write(dcim / "103APPLE", "a file, not a folder");
  EXPECT_EQ(listing(P("/")).count("IMG_1000.JPG"), 1u);
  auto lines = log.find("failed to read directory", log::Level::Error);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].target, "tarn_server::server::photofs");
  EXPECT_EQ(lines[0].message,
            "failed to read directory '" + (dcim / "103APPLE").string() + "': conflict");
}

// Unlike one bad photo folder, the loss of DCIM itself fails read_dir as a whole instead of giving
// an empty listing.
TEST_F(PhotoFsTest, ACameraRollThatCannotBeListedFailsTheListingAlone) {
  fs::remove_all(dcim);
  auto dir = testing::run_task(photos->read_dir(P("/"), dav::ListOptions{}));
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().status(), 500);
  EXPECT_EQ(dir.error().detail(),
            "failed to read directory: No such file or directory (os error 2)");
  // The handler answers for itself; the next request is served as usual.
  EXPECT_EQ(testing::call(*handler, "PROPFIND", "/Photos/", {{"Depth", "1"}}).status, 404);
  // Recreates DCIM as well; the PhotoFs made in SetUp must find it again with nothing rebuilt.
  write(dcim / "100APPLE" / "IMG_0001.JPG", "back");
  EXPECT_EQ(testing::call(*handler, "GET", "/Photos/IMG_0001.JPG").body, "back");
}

}  // namespace
}  // namespace tarn::daemon
