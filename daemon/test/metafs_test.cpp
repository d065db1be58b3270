#include "tarn/daemon/metafs.hpp"

#include "dav_call.hpp"
#include "tarn/dav/handler.hpp"
#include "tarn/testing/log_capture.hpp"

#include <gtest/gtest.h>

#include <sys/statvfs.h>

#include <filesystem>
#include <map>
#include <regex>
#include <set>

namespace tarn::daemon {
namespace {

using dav::DavPath;
using dav::FsErrc;
using testing::LogCapture;

// A mount's handler, never asked anything here.
std::shared_ptr<dav::DavHandler> nothing() { return dav::make_dav_handler({}); }

DavPath P(std::string_view text) { return *DavPath::from_text(text); }

struct MetaFsTest : ::testing::Test {
  RwLock<MountTable> table;
  std::shared_ptr<MetaFs> fs = std::make_shared<MetaFs>(table);
  std::shared_ptr<dav::DavHandler> handler = make_handler(fs);

  static std::shared_ptr<dav::DavHandler> make_handler(std::shared_ptr<MetaFs> fs) {
    dav::HandlerConfig config;
    config.fs = std::move(fs);
    return dav::make_dav_handler(std::move(config));
  }
  LogCapture& log = LogCapture::install();

  void mount(std::string name) {
    testing::with_write(table, [&](MountTable& t) { t.emplace(name, nothing()); });
  }
  std::vector<std::string> names(const DavPath& path) {
    return testing::run_task([](MetaFs& fs, DavPath path) -> Task<std::vector<std::string>> {
      std::vector<std::string> out;
      auto dir = co_await fs.read_dir(path, dav::ListOptions{});
      if (!dir) co_return out;
      while (auto e = co_await (*dir)->next()) {
        if (!*e) break;
        out.push_back((*e)->name);
      }
      co_return out;
    }(*fs, path));
  }
};

TEST_F(MetaFsTest, EmptyTableListsNoChildrenAndTheRootIsStillACollection) {
  auto reply = testing::call(*handler, "PROPFIND", "/", {{"Depth", "1"}});
  EXPECT_EQ(reply.status, 207);
  EXPECT_EQ(testing::listed(reply.body), (std::map<std::string, bool>{{"/", true}})) << reply.body;
}

TEST_F(MetaFsTest, ListsOneEmptyFolderPerMountModifiedAtTheTimeOfTheRequest) {
  mount("Photos");
  mount("Docs");
  mount("Écrits");
  auto reply = testing::call(*handler, "PROPFIND", "/", {{"Depth", "1"}});
  EXPECT_EQ(reply.status, 207);
  EXPECT_EQ(testing::listed(reply.body),
            (std::map<std::string, bool>{
                {"/", true}, {"/Photos/", true}, {"/Docs/", true}, {"/%C3%89crits/", true}}))
      << reply.body;

  for (const auto& path : {P("/"), P("/Photos"), P("/any/where")}) {
    auto before = std::chrono::system_clock::now();
    auto meta = testing::run_task(fs->metadata(path));
    auto after = std::chrono::system_clock::now();
    ASSERT_TRUE(meta);
    EXPECT_TRUE(meta->is_dir);
    EXPECT_EQ(meta->length, 0u);
    EXPECT_GE(meta->modified, before);
    EXPECT_LE(meta->modified, after);
  }
  // Whatever the path, the listing is the table's.
  auto under = names(P("/Photos/deeper"));
  EXPECT_EQ(std::set<std::string>(under.begin(), under.end()),
            (std::set<std::string>{"Photos", "Docs", "Écrits"}));
}

TEST_F(MetaFsTest, ListingIsASnapshotAndReleasesTheTable) {
  mount("A");
  auto listing = testing::run_task(fs->read_dir(P("/"), dav::ListOptions{}));
  ASSERT_TRUE(listing);
  // The read lock is free again: a writer gets in at once.
  testing::with_write(table, [](MountTable& t) {
    t.clear();
    t.emplace("B", nothing());
  });
  auto first = testing::run_task((*listing)->next());
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->name, "A");
  auto end = testing::run_task((*listing)->next());
  EXPECT_TRUE(end && !*end);
  EXPECT_EQ(names(P("/")), std::vector<std::string>{"B"});
}

TEST_F(MetaFsTest, OpenLogsAndFailsWithNotFound) {
  // The capture can hold records from earlier tests, and exactly one matching line is expected
  // below.
  log.clear();
  dav::OpenOptions read;
  read.read = true;
  auto opened = testing::run_task(fs->open(P("/Photos/a.jpg"), read));
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().code(), FsErrc::NotFound);
  auto lines = log.find("returning 404 for open(", log::Level::Error);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].message, "returning 404 for open(/Photos/a.jpg)");
  EXPECT_EQ(lines[0].target, "tarn_server::server::metafs");
}

TEST_F(MetaFsTest, NothingCanBeChangedThroughTheRoot) {
  mount("A");
  // Success maps to 0, so a change that went through would show up as 0 against the expected 501.
  auto status = [](dav::FsResult<void> r) { return r ? 0 : r.error().status(); };
  EXPECT_EQ(status(testing::run_task(fs->create_dir(P("/new")))), 501);
  EXPECT_EQ(status(testing::run_task(fs->remove_dir(P("/A")))), 501);
  EXPECT_EQ(status(testing::run_task(fs->remove_file(P("/A")))), 501);
  EXPECT_EQ(status(testing::run_task(fs->rename(P("/A"), P("/B")))), 501);
  EXPECT_EQ(status(testing::run_task(fs->copy(P("/A"), P("/B")))), 501);
  EXPECT_FALSE(testing::run_task(fs->have_props(P("/"))));
  EXPECT_EQ(names(P("/")), std::vector<std::string>{"A"});
  // Through the handler, a PUT of the root cannot write either.
  auto put = testing::call(*handler, "PUT", "/", {}, "data");
  EXPECT_GE(put.status, 400);
}

constexpr std::string_view kQuotaQuery =
    "<?xml version=\"1.0\"?><D:propfind xmlns:D=\"DAV:\"><D:prop>"
    "<D:quota-available-bytes/><D:quota-used-bytes/></D:prop></D:propfind>";

// The number inside <D:name>...</D:name> of a multistatus, or nothing.
std::optional<std::uint64_t> prop_number(const std::string& body, std::string_view name) {
  std::smatch m;
  std::regex re("<D:" + std::string(name) + ">([0-9]+)</D:" + std::string(name) + ">");
  // A property without a value has no digits between its tags, so it does not match and gives
  // nothing, which keeps "missing" apart from a reported 0.
  if (!std::regex_search(body, m, re)) return std::nullopt;
  return std::stoull(m[1]);
}

TEST_F(MetaFsTest, TheRootAnswersTheSpaceOfTheFileSystemHoldingTheHome) {
  auto home = std::filesystem::temp_directory_path();
  auto with_space = make_handler(std::make_shared<MetaFs>(table, home));
  auto reply = testing::call(*with_space, "PROPFIND", "/", {{"Depth", "0"}},
                             std::string(kQuotaQuery));
  ASSERT_EQ(reply.status, 207) << reply.body;
  struct statvfs v {};
  ASSERT_EQ(::statvfs(home.c_str(), &v), 0);
  auto available = prop_number(reply.body, "quota-available-bytes");
  auto used = prop_number(reply.body, "quota-used-bytes");
  ASSERT_TRUE(available && used) << reply.body;
  // Others write to the same disk meanwhile: the figures agree with the
  // system's to within a little, and the total is the disk's size.
  std::uint64_t size = static_cast<std::uint64_t>(v.f_blocks) * v.f_frsize;
  std::uint64_t free_now = static_cast<std::uint64_t>(v.f_bavail) * v.f_frsize;
  std::uint64_t slack = std::uint64_t(1) << 30;
  EXPECT_LE(*available, size);
  EXPECT_LT(*available > free_now ? *available - free_now : free_now - *available, slack);
  EXPECT_LE(*used, size);
  EXPECT_GT(*used, 0u);

  // Without a folder to measure, or one that is gone, the properties are
  // missing (404 inside the multistatus), never made up.
  auto gone = make_handler(std::make_shared<MetaFs>(table, home / "tarn-no-such-folder"));
  for (auto* h : {handler.get(), gone.get()}) {
    auto none = testing::call(*h, "PROPFIND", "/", {{"Depth", "0"}}, std::string(kQuotaQuery));
    EXPECT_EQ(none.status, 207);
    EXPECT_FALSE(prop_number(none.body, "quota-available-bytes")) << none.body;
    EXPECT_NE(none.body.find("404"), std::string::npos) << none.body;
  }
}

}  // namespace
}  // namespace tarn::daemon
