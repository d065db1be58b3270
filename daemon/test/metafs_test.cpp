#include "tarn/daemon/metafs.hpp"

#include "dav_call.hpp"
#include "tarn/dav/handler.hpp"
#include "tarn/testing/log_capture.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace tarn::daemon {
namespace {

using dav::DavPath;
using dav::FsErrc;
using testing::LogCapture;

struct Nothing final : http::Handler {
  Task<http::Response> handle(http::Request) override { co_return http::simple_response(500); }
};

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
    testing::with_write(table, [&](MountTable& t) { t.emplace(name, std::make_shared<Nothing>()); });
  }
  std::vector<std::string> names(const DavPath& path) {
    return testing::run([](MetaFs& fs, DavPath path) -> Task<std::vector<std::string>> {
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
  EXPECT_EQ(testing::listed(reply.body), (std::map<std::string, bool>{{"/", true},
                                                             {"/Photos/", true},
                                                             {"/Docs/", true},
                                                             {"/%C3%89crits/", true}}))
      << reply.body;

  for (const auto& path : {P("/"), P("/Photos"), P("/any/where")}) {
    auto before = std::chrono::system_clock::now();
    auto meta = testing::run(fs->metadata(path));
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
  auto listing = testing::run(fs->read_dir(P("/"), dav::ListOptions{}));
  ASSERT_TRUE(listing);
  // The read lock is free again: a writer gets in at once.
  testing::with_write(table, [](MountTable& t) {
    t.clear();
    t.emplace("B", std::make_shared<Nothing>());
  });
  auto first = testing::run((*listing)->next());
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->name, "A");
  auto end = testing::run((*listing)->next());
  EXPECT_TRUE(end && !*end);
  EXPECT_EQ(names(P("/")), std::vector<std::string>{"B"});
}

TEST_F(MetaFsTest, OpenLogsAndFailsWithNotFound) {
  log.clear();
  dav::OpenOptions read;
  read.read = true;
  auto opened = testing::run(fs->open(P("/Photos/a.jpg"), read));
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().code(), FsErrc::NotFound);
  auto lines = log.find("returning 404 for open(", log::Level::Error);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].message, "returning 404 for open(/Photos/a.jpg)");
  EXPECT_EQ(lines[0].target, "tarn_server::server::metafs");
}

TEST_F(MetaFsTest, NothingCanBeChangedThroughTheRoot) {
  mount("A");
  auto status = [](dav::FsResult<void> r) { return r ? 0 : r.error().status(); };
  EXPECT_EQ(status(testing::run(fs->create_dir(P("/new")))), 501);
  EXPECT_EQ(status(testing::run(fs->remove_dir(P("/A")))), 501);
  EXPECT_EQ(status(testing::run(fs->remove_file(P("/A")))), 501);
  EXPECT_EQ(status(testing::run(fs->rename(P("/A"), P("/B")))), 501);
  EXPECT_EQ(status(testing::run(fs->copy(P("/A"), P("/B")))), 501);
  EXPECT_FALSE(testing::run(fs->have_props(P("/"))));
  EXPECT_EQ(names(P("/")), std::vector<std::string>{"A"});
  // Through the handler, a PUT of the root cannot write either.
  auto put = testing::call(*handler, "PUT", "/", {}, "data");
  EXPECT_GE(put.status, 400);
}

}  // namespace
}  // namespace tarn::daemon
