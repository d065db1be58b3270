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
  Reply req(std::string method, std::string target, HeaderList headers = {}, std::string body = {}) {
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
      body = R"(<propertyupdate xmlns="DAV:"><set><prop><a xmlns="urn:a">1</a></prop></set></propertyupdate>)";
    } else if (c.method == std::string_view("LOCK")) {
      body = R"(<lockinfo xmlns="DAV:"><lockscope><exclusive/></lockscope><locktype><write/></locktype></lockinfo>)";
    } else if (c.method == std::string_view("PUT")) {
      body = "client data";
    }
    EXPECT_EQ(req(c.method, c.target, c.headers, body).status, c.status) << c.method << " " << c.target;
  }
  auto listing = req("PROPFIND", "/mnt/", {{"Depth", "1"}});
  EXPECT_EQ(listing.body.find("tarn-part"), std::string::npos) << listing.body;
  EXPECT_EQ(listing.body.find("Tarn-Part"), std::string::npos) << listing.body;
  EXPECT_NE(listing.body.find("visible.txt"), std::string::npos) << listing.body;
  for (const auto& n : held) EXPECT_EQ(read_file(tmp.file(n)), "partial") << n;
  EXPECT_EQ(names_in(tmp.str()), (std::set<std::string>{".tarn-part-held", ".Tarn-Part-Mixed", "visible.txt"}));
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
      if (!staged || ::write(staged->fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) {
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
  ASSERT_EQ(names_in(tmp.str()).size(), 2u);     // d and the dead upload's file; no top.bin

  // An upload of this process is running meanwhile (a reload while a
  // client sends): it keeps its file and finishes.
  run_task([&]() -> Task<void> {
    OpenOptions o;
    o.write = o.create = o.truncate = o.staged = true;
    auto live = co_await local->open(*DavPath::from_text("/d/big.bin"), o);
    EXPECT_TRUE(live.ok());
    if (!live) co_return;
    std::string data = "new content";
    EXPECT_TRUE((co_await (*live)->write({reinterpret_cast<const std::uint8_t*>(data.data()), data.size()})).ok());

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

}  // namespace
}  // namespace tarn::dav::testing
