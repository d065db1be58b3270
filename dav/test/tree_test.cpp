// The tree walks of DELETE, COPY and MOVE where the tree is not a tree:
// links back up, links into the copy, a folder that holds itself.
#include "support.hpp"

#include "tarn/dav/local_fs.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <set>

namespace tarn::dav::testing {
namespace {

namespace fs = std::filesystem;

// Every path below `dir`, relative to it.
std::set<std::string> tree_of(const std::string& dir) {
  std::set<std::string> out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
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
  EXPECT_EQ(hrefs_with(r.body, 508),
            (std::set<std::string>{"/mnt/b/back/a/", "/mnt/b/back/b/", "/mnt/b/self/", "/mnt/b/sub/up/"}))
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
  Task<FsResult<std::unique_ptr<DirStream>>> read_dir(const DavPath& p, const ListOptions&) override {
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
  auto del = call(*h, "DELETE", "/loop");
  EXPECT_EQ(del.status, 207);
  EXPECT_EQ(hrefs_with(del.body, 508), (std::set<std::string>{"/loop/again/"})) << del.body;
  EXPECT_EQ(loop->listed, 1);
  auto copy = call(*h, "COPY", "/loop", {{"Destination", "/elsewhere"}});
  EXPECT_EQ(copy.status, 207);
  EXPECT_EQ(hrefs_with(copy.body, 508), (std::set<std::string>{"/elsewhere/again/"})) << copy.body;
  EXPECT_EQ(loop->listed, 2);
}

}  // namespace
}  // namespace tarn::dav::testing
