// One suite for the file systems whose structure the device owns: the root
// view (the mount names) and the camera roll (the photo folders as one).
// What the handler relies on from both: listings that agree with metadata
// and with what reading gives, and a structure that no request can change,
// neither through the file system nor through the handler.
#include "tarn/daemon/metafs.hpp"
#include "tarn/daemon/photofs.hpp"

#include "dav_call.hpp"
#include "tarn/dav/handler.hpp"
#include "tarn/testing/files.hpp"
#include "tarn/testing/log_capture.hpp"
#include "tarn/testing/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

namespace tarn::daemon {
namespace {

namespace fs = std::filesystem;
using dav::DavPath;

DavPath P(std::string_view text) { return *DavPath::from_text(text); }

// A mount's handler, never asked anything here.
std::shared_ptr<dav::DavHandler> nothing() { return dav::make_dav_handler({}); }

// A file system over a scratch folder, and what it must list at its root
// (name -> content, "<dir>" for folders).
struct Subject {
  std::shared_ptr<dav::FileSystem> fs;
  // Compared as a whole map, so an extra entry fails as surely as an absent one. No test file may
  // have "<dir>" as its content, or it would look like a folder.
  std::map<std::string, std::string> root;
};

// Both makers get the scratch folder and the mount table and use only the one they need. The name
// becomes the suffix of the test names, where GoogleTest accepts only letters, digits and
// underscores.
struct Impl {
  std::string name;
  std::function<Subject(const fs::path& dir, RwLock<MountTable>& table)> make;
};

void write(const fs::path& path, std::string_view content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << content;
}

// Every file and folder below `root`, with the content of each file.
std::map<std::string, std::string> disk(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    out[fs::relative(e.path(), root).string()] = e.is_directory()
                                                     ? "<dir>"
                                                     : tarn::testing::read_file(e.path());
  }
  return out;
}

class ReadOnlyFsConformance : public ::testing::TestWithParam<Impl> {
 protected:
  void SetUp() override {
    dir = tmp.emplace("rofs").path();
    subject = GetParam().make(dir, table);
    dav::HandlerConfig config;
    config.fs = subject.fs;
    config.locks = std::make_shared<dav::LockStore>();
    handler = dav::make_dav_handler(std::move(config));
    log.clear();
  }
  void TearDown() override { tmp.reset(); }

  std::map<std::string, dav::DirEntry> listing(const DavPath& path) {
    return testing::run_task(
        [](dav::FileSystem& fs, DavPath path) -> Task<std::map<std::string, dav::DirEntry>> {
          std::map<std::string, dav::DirEntry> out;
          auto d = co_await fs.read_dir(path, dav::ListOptions{});
          EXPECT_TRUE(d.ok()) << (d ? "" : d.error().to_string());
          if (!d) co_return out;
          for (;;) {
            auto e = co_await (*d)->next();
            EXPECT_TRUE(e.ok());
            if (!e || !*e) break;
            EXPECT_FALSE(out.count((*e)->name)) << (*e)->name << " listed twice";
            out[(*e)->name] = std::move(**e);
          }
          co_return out;
        }(*subject.fs, path));
  }

  std::optional<tarn::testing::TempDir> tmp;
  fs::path dir;
  // Declared before subject and handler: members are destroyed in reverse order, so the table
  // outlives the MetaFs built on it.
  RwLock<MountTable> table;
  Subject subject;
  std::shared_ptr<dav::DavHandler> handler;
  testing::LogCapture& log = testing::LogCapture::install();
};

TEST_P(ReadOnlyFsConformance, ListingsAgreeWithMetadataAndContent) {
  auto root = testing::run_task(subject.fs->metadata(DavPath()));
  ASSERT_TRUE(root.ok());
  EXPECT_TRUE(root->is_dir);
  auto entries = listing(DavPath());
  std::map<std::string, std::string> seen;
  for (const auto& [name, entry] : entries) {
    EXPECT_TRUE(dav::valid_segment(name)) << name;
    auto path = DavPath().join(name).value();
    auto meta = testing::run_task(subject.fs->metadata(path));
    ASSERT_TRUE(meta.ok()) << name << " listed but not found";
    EXPECT_EQ(meta->is_dir, entry.meta.is_dir) << name;
    if (entry.meta.is_dir) {
      seen[name] = "<dir>";
      continue;
    }
    EXPECT_EQ(meta->length, entry.meta.length) << name;
    auto content = testing::run_task(
        [](dav::FileSystem& fs, DavPath path) -> Task<std::optional<std::string>> {
          auto target = co_await fs.open_read(path);
          if (!target || !target->file) co_return std::nullopt;
          std::string out;
          std::uint8_t buf[5];  // small, for many reads
          for (;;) {
            auto n = co_await target->file->read(buf);
            if (!n) co_return std::nullopt;
            if (*n == 0) break;
            out.append(reinterpret_cast<char*>(buf), *n);
          }
          co_return out;
        }(*subject.fs, path));
    ASSERT_TRUE(content) << name << " listed but not readable";
    EXPECT_EQ(content->size(), entry.meta.length) << name;
    seen[name] = *content;
  }
  EXPECT_EQ(seen, subject.root);
}

TEST_P(ReadOnlyFsConformance, TheStructureCannotBeChanged) {
  auto before = disk(dir);
  auto listed = listing(DavPath());
  ASSERT_FALSE(listed.empty());
  auto some = DavPath().join(listed.begin()->first).value();
  auto fail = [](const dav::FsResult<void>& r) { return !r.ok(); };
  EXPECT_TRUE(fail(testing::run_task(subject.fs->create_dir(P("/made")))));
  EXPECT_TRUE(fail(testing::run_task(subject.fs->create_dir(some))));
  EXPECT_TRUE(fail(testing::run_task(subject.fs->remove_dir(DavPath()))));
  EXPECT_TRUE(fail(testing::run_task(subject.fs->rename(some, P("/renamed")))));
  EXPECT_TRUE(fail(testing::run_task(subject.fs->copy(some, P("/copied")))));
  EXPECT_TRUE(fail(testing::run_task(subject.fs->patch_props(some, {{{"urn:x", "p"}, "v"}}))));
  dav::OpenOptions create;
  create.write = create.create = create.truncate = true;
  EXPECT_FALSE(testing::run_task(subject.fs->open(P("/made.txt"), create)).ok());
  EXPECT_FALSE(testing::run_task(subject.fs->open(P("/made/x.txt"), create)).ok());

  // Through the handler, the same: an error, or for a walk over a tree a
  // multistatus of the members that could not go.
  auto refused = [](int status) { return status >= 400 || status == 207; };
  auto from = "/" + dav::url_encode(listed.begin()->first);
  EXPECT_TRUE(refused(testing::call(*handler, "MKCOL", "/made").status));
  EXPECT_TRUE(refused(
      testing::call(*handler, "MOVE", from, {{"Destination", "http://device/moved"}}).status));
  EXPECT_TRUE(refused(
      testing::call(*handler, "COPY", from, {{"Destination", "http://device/copied"}}).status));
  EXPECT_TRUE(refused(testing::call(*handler, "PUT", "/made.txt", {}, "x").status));
  EXPECT_TRUE(refused(testing::call(*handler, "DELETE", "/").status));
  auto patch = testing::call(
      *handler, "PROPPATCH", from, {},
      "<?xml version=\"1.0\"?><D:propertyupdate xmlns:D=\"DAV:\" xmlns:Z=\"urn:z\">"
      "<D:set><D:prop><Z:p>v</Z:p></D:prop></D:set></D:propertyupdate>");
  EXPECT_EQ(patch.body.find("200 OK"), std::string::npos) << patch.body;

  EXPECT_EQ(disk(dir), before) << "the structure changed";
  std::vector<std::string> names_before, names_after;
  for (const auto& [name, e] : listed) names_before.push_back(name);
  for (const auto& [name, e] : listing(DavPath())) names_after.push_back(name);
  EXPECT_EQ(names_after, names_before);
}

TEST_P(ReadOnlyFsConformance, AListingThroughTheHandlerShowsEveryEntry) {
  auto reply = testing::call(*handler, "PROPFIND", "/", {{"Depth", "1"}});
  ASSERT_EQ(reply.status, 207);
  auto hrefs = testing::listed(reply.body);
  EXPECT_TRUE(hrefs.count("/")) << reply.body;
  for (const auto& [name, content] : subject.root) {
    // The slash that marks a folder is added after encoding, so that it stays a separator.
    auto href = "/" + dav::url_encode(name) + (content == "<dir>" ? "/" : "");
    // Must come before the indexing below, which would insert an absent href and so disturb the
    // final count.
    ASSERT_TRUE(hrefs.count(href)) << href << " missing from " << reply.body;
    EXPECT_EQ(hrefs[href], content == "<dir>") << href;
  }
  // One more than the entries, for the root itself.
  EXPECT_EQ(hrefs.size(), subject.root.size() + 1);
}

INSTANTIATE_TEST_SUITE_P(
    All, ReadOnlyFsConformance,
    ::testing::Values(Impl{"RootView",
                           [](const fs::path&, RwLock<MountTable>& table) {
                             testing::with_write(table, [](MountTable& t) {
                               t.emplace("Documents", nothing());
                               t.emplace("Écrits à part", nothing());
                             });
                             return Subject{std::make_shared<MetaFs>(table),
                                            {{"Documents", "<dir>"}, {"Écrits à part", "<dir>"}}};
                           }},
                      Impl{"CameraRoll",
                           [](const fs::path& dir, RwLock<MountTable>&) {
                             write(dir / "100APPLE" / "IMG_0001.JPG", "one");
                             write(dir / "100APPLE" / "IMG_0999.JPG", "nine-nine-nine");
                             write(dir / "101APPLE" / "IMG_1000.JPG", "thousand");
                             write(dir / "DCIM-notes" / "note.txt", "not a photo folder");
                             return Subject{std::make_shared<PhotoFs>(dir.string()),
                                            {{"IMG_0001.JPG", "one"},
                                             {"IMG_0999.JPG", "nine-nine-nine"},
                                             {"IMG_1000.JPG", "thousand"}}};
                           }}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace tarn::daemon
