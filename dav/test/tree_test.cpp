// The tree walks of DELETE, COPY and MOVE where the tree is not a tree:
// links back up, links into the copy, a folder that holds itself.
#include "mem_fs.hpp"
#include "support.hpp"

#include "tarn/dav/local_fs.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>

namespace tarn::dav::testing {
namespace {

namespace fs = std::filesystem;

// Every path below `dir`, relative to it.
std::set<std::string> tree_of(const std::string& dir) {
  std::set<std::string> out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator();
       ++it) {
    out.insert(fs::relative(it->path(), dir).string());
  }
  return out;
}

// The hrefs of a multistatus that carry `status`.
std::set<std::string> hrefs_with(const std::string& body, int status) {
  std::set<std::string> out;
  std::string want = "<D:status>HTTP/1.1 " + std::to_string(status);
  for (std::size_t pos = 0; (pos = body.find("<D:response><D:href>", pos)) != std::string::npos;) {
    pos += 20;
    auto end = body.find("</D:href>", pos);
    auto href = body.substr(pos, end - pos);
    auto close = body.find("</D:response>", end);
    if (body.substr(end, close - end).find(want) != std::string::npos) out.insert(href);
  }
  return out;
}

struct Walks : ::testing::Test {
  Walks() { h = handler_at_mnt(std::make_shared<LocalFs>(tmp.str())); }
  Reply req(std::string method, std::string target, HeaderList headers = {}) {
    return call(*h, std::move(method), std::move(target), std::move(headers));
  }
  TempDir tmp{"dav"};
  std::shared_ptr<DavHandler> h;
};

TEST_F(Walks, CopyFollowsLinksButNeverRoundALoopNorIntoTheCopy) {
  fs::create_directories(tmp.file("a/sub"));
  write_file(tmp.file("a/f.txt"), std::string(1000, 'x'));
  ASSERT_EQ(::symlink(tmp.str().c_str(), tmp.file("a/back").c_str()), 0);  // the mount's root
  ASSERT_EQ(::symlink(".", tmp.file("a/self").c_str()), 0);
  ASSERT_EQ(::symlink("..", tmp.file("a/sub/up").c_str()), 0);
  write_file(tmp.file("outside.txt"), "o");

  auto r = req("COPY", "/mnt/a", {{"Destination", "/mnt/b"}});
  EXPECT_EQ(r.status, 207);
  EXPECT_EQ(hrefs_with(r.body, 508), (std::set<std::string>{"/mnt/b/back/a/", "/mnt/b/back/b/",
                                                            "/mnt/b/self/", "/mnt/b/sub/up/"}))
      << r.body;
  // The link to the root was followed: what the root holds besides the
  // source and the copy came along, once.
  EXPECT_EQ(tree_of(tmp.file("b")),
            (std::set<std::string>{"f.txt", "sub", "back", "back/outside.txt"}));
  EXPECT_EQ(read_file(tmp.file("b/f.txt")), std::string(1000, 'x'));
}

TEST_F(Walks, IntoItselfIsRefusedWhateverPathReachesIt) {
  fs::create_directories(tmp.file("a/sub"));
  write_file(tmp.file("a/sub/f.txt"), "f");
  ASSERT_EQ(::symlink("a", tmp.file("l").c_str()), 0);
  auto before = tree_of(tmp.str());
  struct Case {
    const char* method;
    const char* from;
    const char* to;
    const char* overwrite;
  };
  const Case cases[] = {
      {"COPY", "/mnt/a", "/mnt/l/x", "T"},
      {"COPY", "/mnt/a", "/mnt/l/sub/x", "T"},
      {"MOVE", "/mnt/a", "/mnt/l/x", "T"},
      {"COPY", "/mnt/l", "/mnt/a/x", "T"},
      // Over a folder that holds the source: the source would go first.
      {"COPY", "/mnt/l/sub", "/mnt/a", "T"},
      {"MOVE", "/mnt/l/sub", "/mnt/a", "T"},
  };
  for (const auto& c : cases) {
    auto r = req(c.method, c.from, {{"Destination", c.to}, {"Overwrite", c.overwrite}});
    EXPECT_EQ(r.status, 409) << c.method << " " << c.from << " " << c.to;
    EXPECT_EQ(tree_of(tmp.str()), before) << c.method << " " << c.from << " " << c.to;
  }
  // Through a link to somewhere else, the same copy is fine.
  ASSERT_EQ(::symlink("a/sub", tmp.file("m").c_str()), 0);
  EXPECT_EQ(req("COPY", "/mnt/m", {{"Destination", "/mnt/a/copy"}}).status, 201);
  EXPECT_EQ(read_file(tmp.file("a/copy/f.txt")), "f");
}

// A folder that holds itself, as a bind mount of a folder inside itself
// would look: /loop lists "file" and "again", and "again" is /loop.
class LoopFs final : public FileSystem {
 public:
  static Metadata dir(std::uint64_t inode) {
    Metadata m;
    m.is_dir = true;
    m.id = FileId{1, inode};
    return m;
  }
  Task<FsResult<std::unique_ptr<File>>> open(const DavPath&, const OpenOptions&) override {
    co_return FsErrc::NotFound;
  }
  Task<FsResult<std::unique_ptr<DirStream>>> read_dir(const DavPath& p,
                                                      const ListOptions&) override {
    ++listed;
    std::vector<DirEntry> e;
    if (p.is_root()) {
      e.push_back(DirEntry{"loop", dir(2)});
    } else {
      e.push_back(DirEntry{"file", Metadata{}});
      e.push_back(DirEntry{"again", dir(2)});
    }
    co_return vector_dir_stream(std::move(e));
  }
  Task<FsResult<Metadata>> metadata(const DavPath& p) override {
    if (p.is_root()) co_return dir(1);
    if (p.name() == "loop" || p.name() == "again") co_return dir(2);
    if (p.name() == "file") co_return Metadata{};
    co_return FsErrc::NotFound;
  }
  Task<FsResult<void>> remove_file(const DavPath&) override { co_return FsResult<void>(); }
  Task<FsResult<void>> remove_dir(const DavPath&) override { co_return FsErrc::Conflict; }
  Task<FsResult<void>> create_dir(const DavPath&) override { co_return FsResult<void>(); }
  Task<FsResult<void>> copy(const DavPath&, const DavPath&) override { co_return FsResult<void>(); }
  int listed = 0;
};

TEST(WalksOverAFolderThatHoldsItself, StopAtTheFirstRound) {
  auto loop = std::make_shared<LoopFs>();
  HandlerConfig c;
  c.fs = loop;
  auto h = make_dav_handler(std::move(c));
  // Each walk lists the folder once to learn how deep the tree goes, and
  // once as it goes.
  auto del = call(*h, "DELETE", "/loop");
  EXPECT_EQ(del.status, 207);
  EXPECT_EQ(hrefs_with(del.body, 508), (std::set<std::string>{"/loop/again/"})) << del.body;
  EXPECT_EQ(loop->listed, 2);
  auto copy = call(*h, "COPY", "/loop", {{"Destination", "/elsewhere"}});
  EXPECT_EQ(copy.status, 207);
  EXPECT_EQ(hrefs_with(copy.body, 508), (std::set<std::string>{"/elsewhere/again/"})) << copy.body;
  EXPECT_EQ(loop->listed, 4);
}

// Trees as deep as a walk goes, and one level deeper, on either kind of
// file system: the walk does all of it, or nothing at all.
class DeepTrees : public ::testing::TestWithParam<std::string> {
 protected:
  DeepTrees() {
    std::shared_ptr<FileSystem> fs;
    if (GetParam() == "LocalFs") {
      fs = std::make_shared<LocalFs>(tmp.str());
    } else {
      fs = std::make_shared<MemFs>();
    }
    h = handler_at_mnt(std::move(fs));
  }
  Reply req(std::string method, std::string target, HeaderList headers = {},
            std::string body = {}) {
    return call(*h, std::move(method), std::move(target), std::move(headers), std::move(body));
  }
  bool on_disk() const { return GetParam() == "LocalFs"; }
  // `levels` folders, `top` (below /mnt) the first and each the only
  // folder of the one above, and a file "f" in each. On the disk it is
  // made and read directly: a thousand requests for ever deeper paths
  // would take the test's time for nothing.
  void chain(const std::string& top, int levels) {
    std::string at = top;
    for (int i = 0; i < levels; ++i, at += "/d") {
      if (on_disk()) {
        ASSERT_TRUE(fs::create_directory(tmp.file(at.substr(1)))) << i;
        write_file(tmp.file(at.substr(1) + "/f"), "f");
      } else {
        ASSERT_EQ(req("MKCOL", "/mnt" + at).status, 201) << i;
        ASSERT_EQ(req("PUT", "/mnt" + at + "/f", {}, "f").status, 201) << i;
      }
    }
  }
  // How many levels from `top` down are whole: the folder there, and its
  // file with its content.
  int whole_levels(const std::string& top) {
    int levels = 0;
    for (std::string at = top;; at += "/d", ++levels) {
      if (on_disk()) {
        if (!fs::is_directory(tmp.file(at.substr(1))) || !exists(tmp.file(at.substr(1) + "/f")) ||
            read_file(tmp.file(at.substr(1) + "/f")) != "f") {
          return levels;
        }
      } else {
        if (req("PROPFIND", "/mnt" + at, {{"Depth", "0"}}).status != 207) return levels;
        auto f = req("GET", "/mnt" + at + "/f");
        if (f.status != 200 || f.body != "f") return levels;
      }
    }
  }
  TempDir tmp{"dav"};
  std::shared_ptr<DavHandler> h;
};

TEST_P(DeepTrees, DeleteGoesAllTheWayDownOrTouchesNothing) {
  chain("/deep", kMaxDeleteDepth);
  EXPECT_EQ(req("DELETE", "/mnt/deep").status, 204);
  EXPECT_EQ(whole_levels("/deep"), 0);
  EXPECT_EQ(req("PROPFIND", "/mnt/deep", {{"Depth", "0"}}).status, 404);

  chain("/deeper", kMaxDeleteDepth + 1);
  auto refused = req("DELETE", "/mnt/deeper");
  EXPECT_EQ(refused.status, 507) << refused.body;
  EXPECT_NE(refused.body.find(std::to_string(kMaxDeleteDepth)), std::string::npos) << refused.body;
  EXPECT_EQ(whole_levels("/deeper"), kMaxDeleteDepth + 1);
}

TEST_P(DeepTrees, CopyMakesTheWholeTreeOrNothingAndKeepsWhatItWouldReplace) {
  chain("/deep", kMaxCopyDepth);
  EXPECT_EQ(req("COPY", "/mnt/deep", {{"Destination", "/mnt/copy"}}).status, 201);
  EXPECT_EQ(whole_levels("/copy"), kMaxCopyDepth);

  chain("/deeper", kMaxCopyDepth + 1);
  auto refused = req("COPY", "/mnt/deeper", {{"Destination", "/mnt/copy2"}});
  EXPECT_EQ(refused.status, 507) << refused.body;
  EXPECT_NE(refused.body.find(std::to_string(kMaxCopyDepth)), std::string::npos) << refused.body;
  EXPECT_EQ(req("PROPFIND", "/mnt/copy2", {{"Depth", "0"}}).status, 404);
  // Over a tree that is there: that one stays as it was.
  auto over = req("COPY", "/mnt/deeper", {{"Destination", "/mnt/copy"}, {"Overwrite", "T"}});
  EXPECT_EQ(over.status, 507) << over.body;
  EXPECT_EQ(whole_levels("/copy"), kMaxCopyDepth);
  EXPECT_EQ(whole_levels("/deeper"), kMaxCopyDepth + 1);
  // A move within the tree renames, whatever the depth.
  EXPECT_EQ(req("MOVE", "/mnt/deeper", {{"Destination", "/mnt/moved"}}).status, 201);
  EXPECT_EQ(whole_levels("/moved"), kMaxCopyDepth + 1);
}

// Carries every request from `from`'s tree into `into`'s, as the daemon's
// router does for a COPY or MOVE between two mounts.
struct Into final : http::Handler {
  Into(DavHandler& from, DavHandler& into) : from(from), into(into) {}
  Task<http::Response> handle(http::Request request) override {
    auto parsed = parse_request(request);
    if (!parsed) co_return co_await from.handle(std::move(request));
    co_return co_await from.copy_move_into(std::move(request), std::move(*parsed), into);
  }
  DavHandler& from;
  DavHandler& into;
};

TEST_P(DeepTrees, IntoAnotherTreeTheSameDepthsGoWholeOrNotAtAll) {
  TempDir other_dir{"dav-other"};
  std::shared_ptr<FileSystem> other_fs;
  if (on_disk()) {
    other_fs = std::make_shared<LocalFs>(other_dir.str());
  } else {
    other_fs = std::make_shared<MemFs>();
  }
  HandlerConfig config;
  config.fs = other_fs;
  config.locks = std::make_shared<LockStore>();
  config.prefix = "/other";
  auto other = make_dav_handler(std::move(config));
  Into across(*h, *other);

  chain("/deep", kMaxCopyDepth);
  EXPECT_EQ(call(across, "COPY", "/mnt/deep", {{"Destination", "/other/copy"}}).status, 201);
  std::string deepest = "/other/copy";
  for (int i = 1; i < kMaxCopyDepth; ++i) deepest += "/d";
  auto copied = call(*other, "GET", deepest + "/f");
  EXPECT_EQ(copied.status, 200);
  EXPECT_EQ(copied.body, "f");
  chain("/deeper", kMaxCopyDepth + 1);
  for (std::string method : {"COPY", "MOVE"}) {
    auto refused = call(across, method, "/mnt/deeper", {{"Destination", "/other/moved"}});
    EXPECT_EQ(refused.status, 507) << method << ": " << refused.body;
    EXPECT_EQ(call(*other, "PROPFIND", "/other/moved", {{"Depth", "0"}}).status, 404) << method;
    EXPECT_EQ(whole_levels("/deeper"), kMaxCopyDepth + 1) << method;
  }
  if (on_disk()) {
    // Not even a staging folder was made.
    EXPECT_EQ(std::distance(fs::directory_iterator(other_dir.str()), fs::directory_iterator()), 1);
  }
}

INSTANTIATE_TEST_SUITE_P(All, DeepTrees, ::testing::Values("MemFs", "LocalFs"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace tarn::dav::testing
