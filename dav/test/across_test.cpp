// COPY and MOVE from one handler's tree into another's: two file systems
// that a server shows side by side (two mounts), each with its own locks.
#include "support.hpp"

#include "tarn/dav/local_fs.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <random>
#include <set>

namespace tarn::dav::testing {
namespace {

namespace fs = std::filesystem;

// Sends every request to `from`, to be carried into `to`: what the
// server's router does for a Destination in another mount.
struct Across final : http::Handler {
  Across(DavHandler& from, DavHandler& to) : from(from), to(to) {}
  Task<http::Response> handle(http::Request request) override {
    auto parsed = parse_request(request);
    if (!parsed) co_return co_await from.handle(std::move(request));
    co_return co_await from.copy_move_into(std::move(request), std::move(*parsed), to);
  }
  DavHandler& from;
  DavHandler& to;
};

std::shared_ptr<DavHandler> handler(const std::string& root, const std::string& prefix,
                                    LocalFsOptions options = {}) {
  HandlerConfig c;
  c.fs = std::make_shared<LocalFs>(root, options);
  c.locks = std::make_shared<LockStore>();
  c.prefix = prefix;
  return make_dav_handler(std::move(c));
}

std::string lock_body() {
  return "<?xml version=\"1.0\"?><D:lockinfo xmlns:D=\"DAV:\"><D:lockscope><D:exclusive/>"
         "</D:lockscope><D:locktype><D:write/></D:locktype></D:lockinfo>";
}

std::string random_bytes(std::size_t n) {
  std::mt19937 gen(7);
  std::string s(n, '\0');
  for (auto& ch : s) ch = static_cast<char>(gen());
  return s;
}

std::time_t mtime_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mtime;
}

struct AcrossTest : ::testing::Test {
  // The source tree: macOS mode off, so it may hold a Finder marker that
  // the destination (macOS mode on) refuses to take.
  TempDir a_dir{"dav"}, b_dir{"dav"};
  std::shared_ptr<DavHandler> a = handler(a_dir.str(), "/A", LocalFsOptions{.macos = false});
  std::shared_ptr<DavHandler> b = handler(b_dir.str(), "/B");
  Across a_to_b{*a, *b};

  Reply across(std::string method, std::string target, HeaderList headers = {}) {
    return call(a_to_b, std::move(method), std::move(target), std::move(headers));
  }
  void tree(const std::string& root) {
    fs::create_directories(root + "/dir/sub");
    write_file(root + "/dir/one.txt", "one");
    write_file(root + "/dir/sub/two.txt", "two");
  }
};

TEST_F(AcrossTest, FilesAndFoldersGoAcrossWithOverwriteDepthAndTheRightStatus) {
  struct Case {
    const char* name;
    const char* method;
    const char* from;
    const char* to;
    HeaderList headers;
    const char* existing;  // what the destination holds before: "", "file" or "dir"
    int status;
    bool source_there;  // after the request
    bool members_copied;
  } cases[] = {
      {"copy file", "COPY", "/A/dir/one.txt", "/B/one.txt", {}, "", 201, true, false},
      {"copy file over a file",
       "COPY",
       "/A/dir/one.txt",
       "/B/one.txt",
       {},
       "file",
       204,
       true,
       false},
      {"copy file, no overwrite",
       "COPY",
       "/A/dir/one.txt",
       "/B/one.txt",
       {{"Overwrite", "F"}},
       "file",
       412,
       true,
       false},
      {"move file", "MOVE", "/A/dir/one.txt", "/B/one.txt", {}, "", 201, false, false},
      {"move file over a folder",
       "MOVE",
       "/A/dir/one.txt",
       "/B/one.txt",
       {},
       "dir",
       204,
       false,
       false},
      {"copy folder", "COPY", "/A/dir", "/B/dir", {}, "", 201, true, true},
      {"copy folder, depth 0", "COPY", "/A/dir", "/B/dir", {{"Depth", "0"}}, "", 201, true, false},
      {"copy folder, depth 1", "COPY", "/A/dir", "/B/dir", {{"Depth", "1"}}, "", 400, true, false},
      {"move folder over a file", "MOVE", "/A/dir/", "/B/dir/", {}, "file", 204, false, true},
      {"move folder, no overwrite",
       "MOVE",
       "/A/dir",
       "/B/dir",
       {{"Overwrite", "F"}},
       "dir",
       412,
       true,
       false},
      {"move folder, depth 0", "MOVE", "/A/dir", "/B/dir", {{"Depth", "0"}}, "", 400, true, false},
      {"into a missing folder",
       "COPY",
       "/A/dir/one.txt",
       "/B/none/one.txt",
       {},
       "",
       409,
       true,
       false},
      {"missing source", "MOVE", "/A/none.txt", "/B/one.txt", {}, "", 404, false, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(a_dir.str() + "/dir");
    for (auto& e : fs::directory_iterator(b_dir.str())) fs::remove_all(e.path());
    tree(a_dir.str());
    std::string target = b_dir.str() + std::string(c.to).substr(2);
    if (std::string_view(c.existing) == "file")
      write_file(target.substr(0, target.find_last_not_of('/') + 1), "old");
    if (std::string_view(c.existing) == "dir") {
      fs::create_directories(target + "/kept");
      write_file(target + "/old.txt", "old");
    }
    auto headers = c.headers;
    headers.emplace_back("Destination", std::string("http://device.test:8080") + c.to);
    auto r = across(c.method, c.from, headers);
    ASSERT_EQ(r.status, c.status) << r.body;
    std::string source = a_dir.str() + std::string(c.from).substr(2);
    EXPECT_EQ(fs::exists(source), c.source_there);
    if (r.status >= 300) {
      if (std::string_view(c.existing) == "file") {
        EXPECT_EQ(read_file(target), "old");
      }
      if (std::string_view(c.existing) == "dir") {
        EXPECT_EQ(read_file(target + "/old.txt"), "old");
      }
      continue;
    }
    bool dir = std::string_view(c.from).find("one.txt") == std::string_view::npos;
    if (!dir) {
      EXPECT_EQ(read_file(target), "one");
      continue;
    }
    EXPECT_TRUE(fs::is_directory(target));
    // What was there before is gone, not merged into.
    EXPECT_FALSE(fs::exists(target + "/old.txt"));
    EXPECT_FALSE(fs::exists(target + "/kept"));
    EXPECT_EQ(fs::exists(target + "/sub/two.txt"), c.members_copied);
    if (c.members_copied) {
      EXPECT_EQ(read_file(target + "/one.txt"), "one");
      EXPECT_EQ(read_file(target + "/sub/two.txt"), "two");
    }
  }
}

TEST_F(AcrossTest, ContentStreamsWholeAndAMoveKeepsTimesAndProperties) {
  // Several times the copy's buffer, and not a multiple of it.
  auto big = random_bytes((1 << 20) + 12345);
  fs::create_directories(a_dir.file("d"));
  write_file(a_dir.file("d/big.bin"), big);
  struct timespec times[2] = {{0, UTIME_OMIT}, {1600000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, a_dir.file("d/big.bin").c_str(), times, 0), 0);
  auto patch = call(*a, "PROPPATCH", "/A/d/big.bin", {},
                    "<?xml version=\"1.0\"?><D:propertyupdate xmlns:D=\"DAV:\" xmlns:Z=\"urn:z\">"
                    "<D:set><D:prop><Z:colour>blue</Z:colour></D:prop></D:set></D:propertyupdate>");
  ASSERT_EQ(patch.status, 207);
  ASSERT_NE(patch.body.find("200 OK"), std::string::npos) << patch.body;

  auto copied = across("COPY", "/A/d", {{"Destination", "/B/c"}});
  ASSERT_EQ(copied.status, 201) << copied.body;
  EXPECT_EQ(read_file(b_dir.file("c/big.bin")), big);
  auto moved = across("MOVE", "/A/d", {{"Destination", "/B/m"}});
  ASSERT_EQ(moved.status, 201) << moved.body;
  EXPECT_EQ(read_file(b_dir.file("m/big.bin")), big);
  EXPECT_FALSE(fs::exists(a_dir.file("d")));
  EXPECT_EQ(mtime_of(b_dir.file("m/big.bin")), 1600000000);
  auto props = call(*b, "PROPFIND", "/B/m/big.bin", {{"Depth", "0"}},
                    "<?xml version=\"1.0\"?><D:propfind xmlns:D=\"DAV:\"><D:prop>"
                    "<colour xmlns=\"urn:z\"/></D:prop></D:propfind>");
  EXPECT_NE(props.body.find(">blue<"), std::string::npos) << props.body;
  // No staging debris on either side.
  for (const auto& root : {a_dir.str(), b_dir.str()}) {
    for (auto& e : fs::recursive_directory_iterator(root)) {
      auto name = e.path().filename().string();
      EXPECT_TRUE(name == "c" || name == "m" || name == "big.bin") << e.path();
    }
  }
}

TEST_F(AcrossTest, LocksOfBothSidesAreCheckedWithTheTokensOfTheIfHeader) {
  tree(a_dir.str());
  fs::create_directories(b_dir.file("dst"));
  auto src_lock = call(*a, "LOCK", "/A/dir", {{"Depth", "infinity"}, {"Timeout", "Second-600"}},
                       lock_body());
  ASSERT_EQ(src_lock.status, 200);
  auto dst_lock = call(*b, "LOCK", "/B/dst", {{"Depth", "infinity"}, {"Timeout", "Second-600"}},
                       lock_body());
  ASSERT_EQ(dst_lock.status, 200);
  std::string src_token = src_lock.header("lock-token"), dst_token = dst_lock.header("lock-token");
  ASSERT_FALSE(src_token.empty());
  ASSERT_FALSE(dst_token.empty());

  struct Case {
    const char* name;
    const char* method;
    std::string if_header;
    int status;
  } cases[] = {
      // A copy reads the source: only the destination's lock matters.
      {"copy, destination locked", "COPY", "", 423},
      {"copy with the destination's token", "COPY", "</B/dst> (" + dst_token + ")", 201},
      {"move, both locked, no token", "MOVE", "", 423},
      {"move, only the destination's token", "MOVE", "</B/dst> (" + dst_token + ")", 423},
      {"move, only the source's token", "MOVE", "(" + src_token + ")", 423},
      // Each token is looked up in the store of the tree it is tagged with:
      // the source's token does not unlock the destination.
      {"move, the source's token tagged on the destination", "MOVE", "</B/dst> (" + src_token + ")",
       412},
      {"move with both tokens", "MOVE", "</A/dir> (" + src_token + ") </B/dst> (" + dst_token + ")",
       201},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(b_dir.file("dst/dir"));
    HeaderList headers{{"Destination", "/B/dst/dir"}};
    if (!c.if_header.empty()) headers.emplace_back("If", c.if_header);
    auto r = across(c.method, "/A/dir", headers);
    EXPECT_EQ(r.status, c.status) << r.body;
    bool moved = c.status == 201 && std::string_view(c.method) == "MOVE";
    EXPECT_EQ(fs::exists(a_dir.file("dir/sub/two.txt")), !moved);
    EXPECT_EQ(fs::exists(b_dir.file("dst/dir/sub/two.txt")), c.status == 201);
  }
  // The moved source's lock went with its URL; the destination's stays.
  EXPECT_EQ(call(*a, "PUT", "/A/dir", {}, "new").status, 201);
  EXPECT_EQ(call(*b, "UNLOCK", "/B/dst", {{"Lock-Token", dst_token}}).status, 204);
}

TEST_F(AcrossTest, AMemberThatCannotGoFailsTheFolderAndAMoveThenKeepsItsSource) {
  tree(a_dir.str());
  // A Finder marker: the destination takes none.
  write_file(a_dir.file("dir/sub/.DS_Store"), "finder");
  // Over an old folder too: it stays as it was.
  fs::create_directories(b_dir.file("old/kept"));
  write_file(b_dir.file("old/old.txt"), "old");
  for (const char* to : {"/B/dir", "/B/old"}) {
    SCOPED_TRACE(to);
    auto moved = across("MOVE", "/A/dir", {{"Destination", to}});
    EXPECT_EQ(moved.status, 207);
    EXPECT_NE(moved.body.find("<D:href>" + std::string(to) +
                              "/sub/.DS_Store</D:href><D:status>HTTP/1.1 403"),
              std::string::npos)
        << moved.body;
    EXPECT_NE(moved.body.find("<D:responsedescription>"), std::string::npos) << moved.body;
    // Nothing of the source went, and the rest did not come across either:
    // a folder lands whole or not at all.
    EXPECT_EQ(read_file(a_dir.file("dir/sub/two.txt")), "two");
    EXPECT_EQ(read_file(a_dir.file("dir/sub/.DS_Store")), "finder");
    EXPECT_FALSE(fs::exists(b_dir.file("dir")));
    EXPECT_EQ(read_file(b_dir.file("old/old.txt")), "old");
    EXPECT_TRUE(fs::is_directory(b_dir.file("old/kept")));
    std::set<std::string> names;
    for (auto& e : fs::directory_iterator(b_dir.str())) names.insert(e.path().filename().string());
    EXPECT_EQ(names, std::set<std::string>{"old"}) << "staging debris left";
  }

  // A single file refused answers its status and the reason.
  auto single = across("COPY", "/A/dir/sub/.DS_Store", {{"Destination", "/B/.DS_Store"}});
  EXPECT_EQ(single.status, 403);
  EXPECT_TRUE(single.body.starts_with("403 Forbidden: ")) << single.body;
}

TEST_F(AcrossTest, TwoMountsOfOneDiskAreComparedByIdentity) {
  // B serves a folder inside A's tree.
  tree(a_dir.str());
  fs::create_directories(a_dir.file("dir/sub/deeper"));
  write_file(a_dir.file("dir/sub/deeper/x.txt"), "x");
  auto inner = handler(a_dir.file("dir/sub"), "/B");
  Across into_inner(*a, *inner);
  // The same file under two names: a move would delete what it copied.
  auto same = call(into_inner, "MOVE", "/A/dir/sub/two.txt", {{"Destination", "/B/two.txt"}});
  EXPECT_EQ(same.status, 403);
  EXPECT_EQ(read_file(a_dir.file("dir/sub/two.txt")), "two");
  // Over a folder that holds the source.
  auto over = call(into_inner, "MOVE", "/A/dir/sub/deeper/x.txt", {{"Destination", "/B/deeper"}});
  EXPECT_EQ(over.status, 409);
  EXPECT_EQ(read_file(a_dir.file("dir/sub/deeper/x.txt")), "x");
  // A folder into itself: the walk meets the folder B serves and stops
  // there; nothing is made, and the moves and copies keep their source.
  for (const char* method : {"MOVE", "COPY"}) {
    SCOPED_TRACE(method);
    auto into_itself = call(into_inner, method, "/A/dir", {{"Destination", "/B/copy"}});
    EXPECT_EQ(into_itself.status, 207);
    EXPECT_NE(into_itself.body.find("<D:href>/B/copy/sub/</D:href><D:status>HTTP/1.1 508"),
              std::string::npos)
        << into_itself.body;
    EXPECT_EQ(read_file(a_dir.file("dir/one.txt")), "one");
    EXPECT_EQ(read_file(a_dir.file("dir/sub/two.txt")), "two");
    EXPECT_EQ(read_file(a_dir.file("dir/sub/deeper/x.txt")), "x");
    std::set<std::string> names;
    for (auto& e : fs::directory_iterator(a_dir.file("dir/sub")))
      names.insert(e.path().filename().string());
    EXPECT_EQ(names, (std::set<std::string>{"deeper", "two.txt"})) << "staging debris left";
  }
  // A file goes across: the checks do not stop that.
  auto file = call(into_inner, "COPY", "/A/dir/one.txt", {{"Destination", "/B/one.txt"}});
  EXPECT_EQ(file.status, 201);
  EXPECT_EQ(read_file(a_dir.file("dir/sub/one.txt")), "one");
}

}  // namespace
}  // namespace tarn::dav::testing
