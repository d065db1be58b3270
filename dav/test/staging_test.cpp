// The staging files of uploads: never served, listed or written by a
// client, and removed once the process that wrote them is gone.
#include "local_sys.hpp"
#include "support.hpp"

#include "tarn/dav/local_fs.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <set>

namespace tarn::dav::testing {
namespace {

namespace fs = std::filesystem;

std::set<std::string> names_in(const std::string& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

struct Staging : ::testing::Test {
  Staging() { h = handler_at_mnt(local); }
  Reply req(std::string method, std::string target, HeaderList headers = {},
            std::string body = {}) {
    return call(*h, std::move(method), std::move(target), std::move(headers), std::move(body));
  }
  TempDir tmp{"dav"};
  std::shared_ptr<LocalFs> local = std::make_shared<LocalFs>(tmp.str());
  std::shared_ptr<DavHandler> h;
};

TEST_F(Staging, ReservedNamesAreNeitherServedNorListedNorWritten) {
  // Names of the reserved form that are not debris, so they stay put.
  const std::vector<std::string> held = {".tarn-part-held", ".Tarn-Part-Mixed"};
  for (const auto& n : held) write_file(tmp.file(n), "partial");
  write_file(tmp.file("visible.txt"), "v");
  struct Case {
    const char* method;
    std::string target;
    HeaderList headers;
    int status;
  };
  std::vector<Case> cases;
  for (const auto& n : held) {
    auto t = "/mnt/" + n;
    cases.push_back({"GET", t, {}, 404});
    cases.push_back({"HEAD", t, {}, 404});
    cases.push_back({"PROPFIND", t, {{"Depth", "0"}}, 404});
    cases.push_back({"PROPPATCH", t, {}, 404});
    cases.push_back({"DELETE", t, {}, 404});
    cases.push_back({"MOVE", t, {{"Destination", "/mnt/moved"}}, 404});
    cases.push_back({"COPY", t, {{"Destination", "/mnt/copied"}}, 404});
    cases.push_back({"PUT", t, {}, 403});
    cases.push_back({"COPY", "/mnt/visible.txt", {{"Destination", t}}, 403});
    cases.push_back({"MOVE", "/mnt/visible.txt", {{"Destination", t}}, 403});
  }
  cases.push_back({"PUT", "/mnt/.tarn-part-new", {}, 403});
  cases.push_back({"MKCOL", "/mnt/.tarn-part-dir", {}, 403});
  cases.push_back({"LOCK", "/mnt/.tarn-part-locked", {}, 403});
  for (const auto& c : cases) {
    std::string body;
    if (c.method == std::string_view("PROPPATCH")) {
      body =
          R"(<propertyupdate xmlns="DAV:"><set><prop><a xmlns="urn:a">1</a></prop></set></propertyupdate>)";
    } else if (c.method == std::string_view("LOCK")) {
      body =
          R"(<lockinfo xmlns="DAV:"><lockscope><exclusive/></lockscope><locktype><write/></locktype></lockinfo>)";
    } else if (c.method == std::string_view("PUT")) {
      body = "client data";
    }
    EXPECT_EQ(req(c.method, c.target, c.headers, body).status, c.status)
        << c.method << " " << c.target;
  }
  auto listing = req("PROPFIND", "/mnt/", {{"Depth", "1"}});
  EXPECT_EQ(listing.body.find("tarn-part"), std::string::npos) << listing.body;
  EXPECT_EQ(listing.body.find("Tarn-Part"), std::string::npos) << listing.body;
  EXPECT_NE(listing.body.find("visible.txt"), std::string::npos) << listing.body;
  for (const auto& n : held) EXPECT_EQ(read_file(tmp.file(n)), "partial") << n;
  EXPECT_EQ(names_in(tmp.str()),
            (std::set<std::string>{".tarn-part-held", ".Tarn-Part-Mixed", "visible.txt"}));
}

// Starts uploads in a child process, as the daemon would, and kills it
// with them half written.
void die_while_uploading(const std::string& root, const std::vector<std::string>& targets) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    const std::string data(256 * 1024, 'n');
    for (const auto& t : targets) {
      auto staged = sys::create_staged(root, t, 0644);
      if (!staged ||
          ::write(staged->fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) {
        ::_exit(1);
      }
    }
    char c = 'r';
    (void)::write(ready[1], &c, 1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char c = 0;
  EXPECT_EQ(::read(ready[0], &c, 1), 1) << "the child could not start its uploads";
  ::close(ready[0]);
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
}

TEST_F(Staging, UploadsOfADeadProcessAreRemovedWhenTheFolderIsLoaded) {
  fs::create_directories(tmp.file("d"));
  write_file(tmp.file("d/big.bin"), "old content");
  die_while_uploading(tmp.str(), {tmp.file("d/big.bin"), tmp.file("top.bin")});
  ASSERT_EQ(names_in(tmp.file("d")).size(), 2u);  // big.bin and the dead upload's file
  ASSERT_EQ(names_in(tmp.str()).size(), 2u);      // d and the dead upload's file; no top.bin

  // An upload of this process is running meanwhile (a reload while a
  // client sends): it keeps its file and finishes.
  run_task([&]() -> Task<void> {
    OpenOptions o;
    o.write = o.create = o.truncate = o.staged = true;
    auto live = co_await local->open(*DavPath::from_text("/d/big.bin"), o);
    EXPECT_TRUE(live.ok());
    if (!live) co_return;
    std::string data = "new content";
    EXPECT_TRUE(
        (co_await (*live)->write({reinterpret_cast<const std::uint8_t*>(data.data()), data.size()}))
            .ok());

    EXPECT_EQ(remove_interrupted_uploads(tmp.str()), 2u);
    EXPECT_EQ(names_in(tmp.str()), (std::set<std::string>{"d"}));
    EXPECT_EQ(names_in(tmp.file("d")).size(), 2u);  // big.bin and the live upload's file
    EXPECT_EQ(read_file(tmp.file("d/big.bin")), "old content");
    EXPECT_EQ(remove_interrupted_uploads(tmp.str()), 0u);

    EXPECT_TRUE((co_await (*live)->commit()).ok());
  }());
  EXPECT_EQ(names_in(tmp.file("d")), (std::set<std::string>{"big.bin"}));
  EXPECT_EQ(read_file(tmp.file("d/big.bin")), "new content");
  // Nothing of the bookkeeping stays on the folder.
  std::string names(4096, '\0');
  auto n = ::listxattr(tmp.str().c_str(), names.data(), names.size());
  ASSERT_GE(n, 0);
  names.resize(static_cast<std::size_t>(n));
  EXPECT_EQ(names.find("user."), std::string::npos) << names;
}

TEST_F(Staging, DebrisNobodyNotedGoesWhenItIsSeen) {
  // The form of name uploads had before names told processes apart.
  const std::string old_form = ".tarn-part-0123456789abcdef";
  fs::create_directories(tmp.file("sub"));
  write_file(tmp.file(old_form), "partial");
  write_file(tmp.file("sub/" + old_form), "partial");
  write_file(tmp.file("sub/kept.txt"), "k");
  EXPECT_EQ(remove_interrupted_uploads(tmp.str()), 1u);
  EXPECT_FALSE(exists(tmp.file(old_form)));
  // Only the folder itself is looked at when it is loaded; a listing takes
  // the rest as it comes across it.
  EXPECT_TRUE(exists(tmp.file("sub/" + old_form)));
  auto listing = req("PROPFIND", "/mnt/sub/", {{"Depth", "1"}});
  EXPECT_EQ(listing.status, 207);
  EXPECT_EQ(listing.body.find("tarn-part"), std::string::npos);
  EXPECT_EQ(names_in(tmp.file("sub")), (std::set<std::string>{"kept.txt"}));
}

TEST_F(Staging, AStagedTreeIsOutOfSightUntilItTakesItsName) {
  fs::create_directories(tmp.file("old/inner"));
  write_file(tmp.file("old/inner/x.txt"), "old x");
  auto path = [](const char* p) { return *DavPath::from_text(p); };
  auto put_into = [](FileSystem& fs, const char* p, std::string data) -> Task<bool> {
    OpenOptions o;
    o.write = o.create = o.truncate = o.staged = true;
    auto f = co_await fs.open(*DavPath::from_text(p), o);
    if (!f) co_return false;
    auto w = co_await (*f)->write(
        {reinterpret_cast<const std::uint8_t*>(data.data()), data.size()});
    co_return w.ok() && (co_await (*f)->commit()).ok();
  };
  struct Case {
    const char* name;
    const char* final_name;
    bool commit;  // else discarded, or dropped
    bool drop;
  } cases[] = {
      {"committed to a new name", "/new", true, false},
      {"committed over an old folder", "/old", true, false},
      {"discarded", "/new", false, false},
      {"dropped without a word", "/old", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run_task([&]() -> Task<void> {
      auto staged = co_await local->stage_tree(path(c.final_name));
      EXPECT_TRUE(staged.ok());
      if (!staged) co_return;
      auto& tree = (*staged)->fs();
      EXPECT_TRUE((co_await tree.create_dir(path("/sub"))).ok());
      EXPECT_TRUE(co_await put_into(tree, "/sub/a.txt", "new a"));
      // Meanwhile the folder shows nothing of it, and no path reaches into
      // it, whatever a client guesses of its name: it answers as a folder
      // that is not there.
      std::string staging;
      for (const auto& n : names_in(tmp.str())) {
        if (n.starts_with(".tarn-part-")) staging = n;
      }
      EXPECT_FALSE(staging.empty());
      auto listing = req("PROPFIND", "/mnt/", {{"Depth", "1"}});
      EXPECT_EQ(listing.body.find("tarn-part"), std::string::npos) << listing.body;
      EXPECT_EQ(req("GET", "/mnt/" + staging + "/sub/a.txt").status, 404);
      EXPECT_EQ(req("PROPFIND", "/mnt/" + staging + "/sub/", {{"Depth", "1"}}).status, 404);
      EXPECT_EQ(req("PUT", "/mnt/" + staging + "/sub/b.txt", {}, "client").status, 409);
      EXPECT_EQ(req("DELETE", "/mnt/" + staging + "/sub").status, 404);
      EXPECT_EQ(req("MKCOL", "/mnt/" + staging + "/sub/c").status, 409);
      EXPECT_EQ(req("MOVE", "/mnt/old", {{"Destination", "/mnt/" + staging + "/sub/o"}}).status,
                409);
      EXPECT_EQ(names_in(tmp.str() + "/" + staging + "/sub"), std::set<std::string>{"a.txt"});
      if (c.commit) {
        EXPECT_TRUE((co_await (*staged)->commit()).ok());
      } else if (!c.drop) {
        co_await (*staged)->discard();
      }
      staged->reset();
    }());
    std::set<std::string> want{"old", c.commit && std::string_view(c.final_name) == "/new" ? "new"
                                                                                           : "old"};
    EXPECT_EQ(names_in(tmp.str()), want);
    if (c.commit) {
      EXPECT_EQ(read_file(tmp.file(std::string(c.final_name).substr(1) + "/sub/a.txt")), "new a");
      EXPECT_EQ(req("GET", std::string("/mnt") + c.final_name + "/sub/a.txt").body, "new a");
    }
    if (!c.commit || std::string_view(c.final_name) != "/old") {
      EXPECT_EQ(read_file(tmp.file("old/inner/x.txt")), "old x");
    } else {
      EXPECT_FALSE(exists(tmp.file("old/inner"))) << "the old folder was merged into, not replaced";
    }
    if (std::string_view(c.final_name) == "/new") fs::remove_all(tmp.file("new"));
    if (!exists(tmp.file("old/inner/x.txt"))) {
      fs::remove_all(tmp.file("old"));
      fs::create_directories(tmp.file("old/inner"));
      write_file(tmp.file("old/inner/x.txt"), "old x");
    }
  }
  std::string names(4096, '\0');
  auto n = ::listxattr(tmp.str().c_str(), names.data(), names.size());
  ASSERT_GE(n, 0);
  names.resize(static_cast<std::size_t>(n));
  EXPECT_EQ(names.find("user.tarn.staging."), std::string::npos) << names;
}

// What a daemon killed while it put a staged tree in place leaves, noted
// as it notes them: the new tree under one staging name and, when it was
// replacing a folder, the old one under another, noted with its way back.
struct KilledReplace {
  std::string root;
  // A nonce of no live process.
  std::string nonce = "00000000deadbeef";
  std::string stage(const std::string& rel_dir, const std::string& rnd,
                    const std::string& back = {}) {
    std::string name = ".tarn-part-" + nonce + "-" + rnd;
    std::string rel = rel_dir.empty() ? name : rel_dir + "/" + name;
    std::string value = rel;
    if (!back.empty()) value += std::string(1, '\0') + back;
    std::string attr = "user.tarn.staging." + nonce + "-" + rnd;
    EXPECT_EQ(::setxattr(root.c_str(), attr.c_str(), value.data(), value.size(), 0), 0);
    return root + "/" + rel;
  }
};

TEST_F(Staging, ATreeKilledOnItsWayInLeavesTheOldOneOrTheNewOne) {
  KilledReplace killed{tmp.str()};
  fs::create_directories(tmp.file("d"));
  // Killed between the two renames: the old folder aside, the new one not
  // yet in place; nothing under the name.
  auto fresh = killed.stage("d", "1111111111111111");
  fs::create_directories(fresh + "/sub");
  write_file(fresh + "/sub/new.txt", "new");
  auto aside = killed.stage("d", "2222222222222222", "d/photos");
  fs::create_directories(aside + "/inner");
  write_file(aside + "/inner/old.txt", "old");
  // Killed after: the new one in place, the old one aside still.
  fs::create_directories(tmp.file("d/done"));
  write_file(tmp.file("d/done/new.txt"), "new");
  auto replaced = killed.stage("d", "3333333333333333", "d/done");
  fs::create_directories(replaced + "/inner");
  write_file(replaced + "/inner/old.txt", "old");
  // Killed while filling one, noted nowhere (notes that could not be
  // written): found directly inside the root.
  auto unnoted = tmp.file(".tarn-part-" + killed.nonce + "-4444444444444444");
  fs::create_directories(unnoted + "/deep/deeper");
  write_file(unnoted + "/deep/deeper/x", "x");
  ::symlink(tmp.file("d").c_str(), (unnoted + "/link").c_str());

  EXPECT_EQ(remove_interrupted_uploads(tmp.str()), 3u);
  EXPECT_EQ(names_in(tmp.str()), (std::set<std::string>{"d"}));
  EXPECT_EQ(names_in(tmp.file("d")), (std::set<std::string>{"done", "photos"}));
  EXPECT_EQ(read_file(tmp.file("d/photos/inner/old.txt")), "old");
  EXPECT_EQ(names_in(tmp.file("d/done")), (std::set<std::string>{"new.txt"}));
  std::string names(4096, '\0');
  auto n = ::listxattr(tmp.str().c_str(), names.data(), names.size());
  ASSERT_GE(n, 0);
  names.resize(static_cast<std::size_t>(n));
  EXPECT_EQ(names.find("user.tarn.staging."), std::string::npos) << names;
}

}  // namespace
}  // namespace tarn::dav::testing
