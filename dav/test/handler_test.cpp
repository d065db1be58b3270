// The handler in-process, for what the client suites do not reach: real
// clients' needs, limits, streaming, the macOS mode and hostile input.
#include "mem_fs.hpp"
#include "support.hpp"

#include "tarn/dav/index_page.hpp"
#include "tarn/dav/local_fs.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <set>

namespace tarn::dav::testing {
namespace {

Metadata dir_meta() {
  Metadata m;
  m.is_dir = true;
  return m;
}
Metadata file_meta(std::uint64_t length) {
  Metadata m;
  m.length = length;
  return m;
}

class HandlerTest : public ::testing::Test {
 protected:
  void SetUp() override { h = handler_at_mnt(std::make_shared<LocalFs>(tmp.str())); }
  Reply req(std::string method, std::string target, HeaderList headers = {},
            std::string body = {}) {
    return call(*h, std::move(method), std::move(target), std::move(headers), std::move(body));
  }
  TempDir tmp{"dav"};
  std::shared_ptr<DavHandler> h;
};

TEST_F(HandlerTest, OptionsAnnouncesClassTwoEverywhere) {
  for (const char* target : {"/", "/mnt", "/mnt/", "/mnt/missing/x", "*"}) {
    auto r = req("OPTIONS", target);
    EXPECT_EQ(r.status, 200) << target;
    EXPECT_EQ(r.header("dav"), "1, 2") << target;
    EXPECT_EQ(r.header("ms-author-via"), "DAV") << target;
    EXPECT_EQ(r.header("allow"),
              "OPTIONS, GET, HEAD, PUT, DELETE, MKCOL, COPY, MOVE, PROPFIND, "
              "PROPPATCH, LOCK, UNLOCK")
        << target;
  }
}

// A folder and a file, in memory, below /mnt, with or without a lock store.
std::shared_ptr<DavHandler> folder_and_file(bool locks) {
  HandlerConfig config;
  config.fs = std::make_shared<MemFs>();
  if (locks) config.locks = std::make_shared<LockStore>();
  config.prefix = "/mnt";
  auto h = make_dav_handler(std::move(config));
  EXPECT_EQ(call(*h, "MKCOL", "/mnt/dir").status, 201);
  EXPECT_EQ(call(*h, "PUT", "/mnt/f.txt", {}, "f").status, 201);
  return h;
}

std::set<std::string> method_list(std::string_view field) {
  std::set<std::string> out;
  while (!field.empty()) {
    auto comma = field.find(", ");
    out.emplace(field.substr(0, comma));
    field = comma == std::string_view::npos ? std::string_view() : field.substr(comma + 2);
  }
  return out;
}

// Every answer that carries an Allow field names what the resource allows:
// each method named is served there, each one left out answers 405.
TEST(AllowField, NamesWhatTheResourceAllowsAndNothingElse) {
  const std::string all = "OPTIONS, GET, HEAD, PUT, DELETE, MKCOL, COPY, MOVE, PROPFIND, PROPPATCH";
  const std::string file = "OPTIONS, GET, HEAD, PUT, DELETE, COPY, MOVE, PROPFIND, PROPPATCH";
  const std::string folder = "OPTIONS, GET, HEAD, DELETE, COPY, MOVE, PROPFIND, PROPPATCH";
  const std::string locking = ", LOCK, UNLOCK";
  struct Case {
    const char* what;
    bool locks;
    const char* method;
    const char* target;
    int status;
    std::string allow;
  } cases[] = {
      {"a folder written as a file", true, "PUT", "/mnt/dir", 405, folder + locking},
      {"the root written as a file", true, "PUT", "/mnt", 405, folder + locking},
      {"a folder made again", true, "MKCOL", "/mnt/dir", 405, folder + locking},
      {"a folder made over a file", true, "MKCOL", "/mnt/f.txt", 405, file + locking},
      {"POST to a file", true, "POST", "/mnt/f.txt", 405, file + locking},
      {"PATCH of nothing", true, "PATCH", "/mnt/none", 405, all + locking},
      {"a method nobody knows", true, "BREW", "/mnt/dir", 501, folder + locking},
      {"LOCK without a lock store", false, "LOCK", "/mnt/f.txt", 405, file},
      {"UNLOCK without a lock store", false, "UNLOCK", "/mnt/dir", 405, folder},
      {"LOCK of nothing without a lock store", false, "LOCK", "/mnt/none", 405, all},
      {"a folder made again without a lock store", false, "MKCOL", "/mnt/dir", 405, folder},
  };
  const std::vector<std::string> served = {"OPTIONS",  "GET",       "HEAD", "PUT",
                                           "DELETE",   "MKCOL",     "COPY", "MOVE",
                                           "PROPFIND", "PROPPATCH", "LOCK", "UNLOCK"};
  for (const auto& c : cases) {
    auto r = call(*folder_and_file(c.locks), c.method, c.target);
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_EQ(r.header("allow"), c.allow) << c.what;
    auto allowed = method_list(r.header("allow"));
    for (const auto& m : served) {
      // Each on a tree of its own: a DELETE or MOVE must not change what
      // the next method finds.
      auto h = folder_and_file(c.locks);
      auto answer = call(*h, m, c.target, {{"Destination", "/mnt/copy"}});
      if (allowed.count(m)) {
        EXPECT_NE(answer.status, 405) << c.what << ": " << m;
        EXPECT_NE(answer.status, 501) << c.what << ": " << m;
      } else {
        EXPECT_EQ(answer.status, 405) << c.what << ": " << m;
      }
    }
  }
}

TEST_F(HandlerTest, GetAnswersStrongTagsTypesAndRanges) {
  write_file(tmp.file("photo.JPG"), "0123456789");
  auto full = req("GET", "/mnt/photo.JPG");
  EXPECT_EQ(full.status, 200);
  EXPECT_EQ(full.body, "0123456789");
  // The extension is in capitals, so the type lookup has to ignore case.
  EXPECT_EQ(full.header("content-type"), "image/jpeg");
  EXPECT_EQ(full.header("content-length"), "10");
  auto etag = full.header("etag");
  EXPECT_TRUE(etag.starts_with("\"")) << etag;  // strong from the first second
  EXPECT_FALSE(full.header("last-modified").empty());

  // A null if_range sends no such header, and a null body leaves the answer's body unchecked.
  struct Case {
    const char* range;
    const char* if_range;
    int status;
    const char* body;
    const char* content_range;
  };
  // The file has 10 bytes, numbered 0 to 9. "-2" asks for the last two, 8-9, and "8-100" is cut
  // off at 9. "10-" starts past the end, so nothing can be served and the answer is 416. Several
  // ranges, an unknown unit or an If-Range tag that does not match make the handler ignore Range
  // and send the whole file.
  const Case cases[] = {
      {"bytes=0-3", nullptr, 206, "0123", "bytes 0-3/10"},
      {"bytes=-2", nullptr, 206, "89", "bytes 8-9/10"},
      {"bytes=5-", nullptr, 206, "56789", "bytes 5-9/10"},
      {"bytes=8-100", nullptr, 206, "89", "bytes 8-9/10"},
      {"bytes=10-", nullptr, 416, nullptr, "bytes */10"},
      {"bytes=0-1,4-5", nullptr, 200, "0123456789", ""},
      {"items=0-1", nullptr, 200, "0123456789", ""},
      {"bytes=2-3", "\"other\"", 200, "0123456789", ""},
  };
  for (const auto& c : cases) {
    HeaderList hs{{"Range", c.range}};
    if (c.if_range) hs.emplace_back("If-Range", c.if_range);
    auto r = req("GET", "/mnt/photo.JPG", hs);
    EXPECT_EQ(r.status, c.status) << c.range;
    if (c.body) {
      EXPECT_EQ(r.body, c.body) << c.range;
    }
    EXPECT_EQ(r.header("content-range"), c.content_range) << c.range;
  }
  // With the current tag in If-Range the range is honoured.
  auto matched = req("GET", "/mnt/photo.JPG", {{"Range", "bytes=2-3"}, {"If-Range", etag}});
  EXPECT_EQ(matched.status, 206);
  auto head = req("HEAD", "/mnt/photo.JPG");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("content-length"), "10");
  EXPECT_TRUE(head.body.empty());
}

TEST_F(HandlerTest, EntityTagConditionsOnGetAndPut) {
  write_file(tmp.file("f.txt"), "one");
  auto etag = req("GET", "/mnt/f.txt").header("etag");
  struct Case {
    const char* method;
    const char* header;
    std::string value;
    int status;
  };
  const Case cases[] = {
      {"GET", "If-None-Match", etag, 304},    {"GET", "If-None-Match", "\"x\", " + etag, 304},
      {"GET", "If-None-Match", "\"x\"", 200}, {"GET", "If-Match", "\"x\"", 412},
      {"GET", "If-Match", etag, 200},         {"PUT", "If-Match", "\"x\"", 412},
      {"PUT", "If-None-Match", "*", 412},     {"PUT", "If-None-Match", etag, 412},
  };
  for (const auto& c : cases) {
    auto r = req(c.method, "/mnt/f.txt", {{c.header, c.value}},
                 c.method == std::string("PUT") ? "two" : "");
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.header << ": " << c.value;
  }
  EXPECT_EQ(read_file(tmp.file("f.txt")), "one");
  EXPECT_EQ(req("PUT", "/mnt/f.txt", {{"If-Match", etag}}, "two").status, 204);
  EXPECT_EQ(req("PUT", "/mnt/new.txt", {{"If-Match", "*"}}, "x").status, 412);
  EXPECT_EQ(req("PUT", "/mnt/new.txt", {{"If-None-Match", "*"}}, "x").status, 201);
}

TEST_F(HandlerTest, ContentRangePutIsAppliedOrRefused) {
  write_file(tmp.file("r.bin"), "0123456789");
  EXPECT_EQ(req("PUT", "/mnt/r.bin", {{"Content-Range", "bytes 2-3/10"}}, "AB").status, 204);
  EXPECT_EQ(read_file(tmp.file("r.bin")), "01AB456789");
  EXPECT_EQ(req("PUT", "/mnt/r.bin", {{"Content-Range", "bytes 8-11/*"}}, "WXYZ").status, 204);
  EXPECT_EQ(read_file(tmp.file("r.bin")), "01AB4567WXYZ");
  for (const char* bad :
       {"bytes */10", "bytes 3-2/10", "bytes 0-1/1", "pages 0-1/2", "bytes 0-x/2"}) {
    EXPECT_EQ(req("PUT", "/mnt/r.bin", {{"Content-Range", bad}}, "zz").status, 400) << bad;
  }
  // The body must fill the range exactly.
  EXPECT_EQ(req("PUT", "/mnt/r.bin", {{"Content-Range", "bytes 0-3/12"}}, "zz").status, 400);
  EXPECT_EQ(req("PUT", "/mnt/r.bin", {{"Content-Range", "bytes 0-1/12"}}, "zzzz").status, 400);
}

// A request body that breaks off after some bytes, like a client that
// vanished mid-upload.
class BrokenBody final : public http::Body {
 public:
  explicit BrokenBody(std::size_t before) : left_(before) {}
  Task<Result<std::size_t>> read(std::span<std::uint8_t> buf) override {
    // It must be an error and not 0, because 0 is the regular end of a body and would let the
    // upload complete.
    if (left_ == 0) co_return Error::custom(ErrorKind::ConnectionReset, "peer reset");
    std::size_t n = std::min(buf.size(), left_);
    std::fill_n(buf.begin(), n, std::uint8_t('x'));
    left_ -= n;
    co_return n;
  }

 private:
  std::size_t left_;
};

TEST_F(HandlerTest, AbortedUploadLeavesNoPartialFile) {
  write_file(tmp.file("old.txt"), "old");
  for (std::size_t before : {0u, 10u, 200000u}) {
    auto fresh = call_with_body(*h, "PUT", "/mnt/fresh.txt", {},
                                std::make_unique<BrokenBody>(before));
    EXPECT_GE(fresh.status, 400);
    EXPECT_FALSE(exists(tmp.file("fresh.txt")));
    auto old = call_with_body(*h, "PUT", "/mnt/old.txt", {}, std::make_unique<BrokenBody>(before));
    EXPECT_GE(old.status, 400);
    EXPECT_EQ(read_file(tmp.file("old.txt")), "old");
  }
  // The temporary files went too (removal runs on the blocking pool).
  for (int i = 0; i < 100; ++i) {
    auto list = req("PROPFIND", "/mnt/", {{"Depth", "1"}});
    std::size_t entries = 0;
    for (auto p = list.body.find("<D:response>"); p != std::string::npos;
         p = list.body.find("<D:response>", p + 1))
      ++entries;
    EXPECT_EQ(entries, 2u);
    std::size_t on_disk = 0;
    for (const auto& e : std::filesystem::directory_iterator(tmp.str())) on_disk += e.exists();
    if (on_disk == 1) return;
    usleep(10000);
  }
  ADD_FAILURE() << "temporary upload files were left behind";
}

TEST_F(HandlerTest, CollectionsWorkWithAndWithoutTrailingSlash) {
  std::filesystem::create_directory(tmp.file("dir"));
  write_file(tmp.file("dir/a b%#?.txt"), "x");
  auto r = req("PROPFIND", "/mnt/dir", {{"Depth", "1"}});
  EXPECT_EQ(r.status, 207);
  EXPECT_NE(r.body.find("<D:href>/mnt/dir/</D:href>"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("<D:href>/mnt/dir/a%20b%25%23%3F.txt</D:href>"), std::string::npos)
      << r.body;
  EXPECT_EQ(req("MOVE", "/mnt/dir", {{"Destination", "http://device.test:8080/mnt/moved"}}).status,
            201);
  EXPECT_TRUE(exists(tmp.file("moved/a b%#?.txt")));
  EXPECT_EQ(req("COPY", "/mnt/moved/", {{"Destination", "/mnt/copied/"}}).status, 201);
  EXPECT_EQ(req("DELETE", "/mnt/moved").status, 204);
  EXPECT_EQ(req("GET", "/mnt/copied/a%20b%25%23%3F.txt").body, "x");
}

TEST_F(HandlerTest, PropfindDepthAndBodies) {
  auto no_depth = req("PROPFIND", "/mnt/");
  EXPECT_EQ(no_depth.status, 403);
  EXPECT_NE(no_depth.body.find("propfind-finite-depth"), std::string::npos);
  EXPECT_EQ(req("PROPFIND", "/mnt/", {{"Depth", "infinity"}}).status, 403);
  EXPECT_EQ(req("PROPFIND", "/mnt/", {{"Depth", "2"}}).status, 400);
  EXPECT_EQ(req("PROPFIND", "/mnt/", {{"Depth", "0"}}, "<not xml").status, 400);
  EXPECT_EQ(req("PROPFIND", "/mnt/", {{"Depth", "0"}}, "<a xmlns=\"DAV:\"/>").status, 400);
  // XML bodies are held whole until parsed: one at the limit is served, one
  // byte more is refused with the reason, whether or not its length is
  // announced.
  const std::string open = "<D:propfind xmlns:D=\"DAV:\"><D:allprop/>", close = "</D:propfind>";
  std::string at_limit = open + std::string(kMaxXmlBody - open.size() - close.size(), ' ') + close;
  ASSERT_EQ(at_limit.size(), kMaxXmlBody);
  EXPECT_EQ(req("PROPFIND", "/mnt/", {{"Depth", "0"}}, at_limit).status, 207);
  std::string over = at_limit + " ";
  for (const auto& headers :
       {HeaderList{{"Depth", "0"}},
        HeaderList{{"Depth", "0"}, {"Content-Length", std::to_string(over.size())}}}) {
    auto refused = req("PROPFIND", "/mnt/", headers, over);
    EXPECT_EQ(refused.status, 413);
    EXPECT_NE(refused.body.find("at most 65536 bytes"), std::string::npos) << refused.body;
  }
  EXPECT_EQ(req("PROPPATCH", "/mnt/", {}, over).status, 413);
  EXPECT_EQ(req("LOCK", "/mnt/l", {}, over).status, 413);
  EXPECT_EQ(req("LOCK", "/mnt/", {}, "<lockinfo").status, 400);
}

// A disk of the test's choosing: LocalFs, with the free space it is told.
class SpaceFs final : public FileSystem {
 public:
  explicit SpaceFs(std::string root) : local_(std::move(root)) {}
  std::optional<Quota> space;  // nothing: the file system tells none
  Task<FsResult<std::unique_ptr<File>>> open(const DavPath& p, const OpenOptions& o) override {
    co_return co_await local_.open(p, o);
  }
  Task<FsResult<std::unique_ptr<DirStream>>> read_dir(const DavPath& p,
                                                      const ListOptions& o) override {
    co_return co_await local_.read_dir(p, o);
  }
  Task<FsResult<Metadata>> metadata(const DavPath& p) override {
    co_return co_await local_.metadata(p);
  }
  Task<FsResult<Quota>> quota(const DavPath&) override {
    if (!space) co_return FsErrc::NotImplemented;
    co_return *space;
  }

 private:
  LocalFs local_;
};

// A body whose length is not told ahead (chunked).
class UnsizedBody final : public http::Body {
 public:
  explicit UnsizedBody(std::string data) : data_(std::move(data)) {}
  Task<Result<std::size_t>> read(std::span<std::uint8_t> buf) override {
    std::size_t n = std::min(buf.size(), data_.size() - pos_);
    std::copy_n(data_.data() + pos_, n, buf.data());
    pos_ += n;
    co_return n;
  }

 private:
  std::string data_;
  std::size_t pos_ = 0;
};

TEST_F(HandlerTest, APutThatWouldLeaveTooLittleFreeIsRefusedBeforeAByteIsWritten) {
  auto space = std::make_shared<SpaceFs>(tmp.str());
  auto spaced = handler_at_mnt(space);
  constexpr std::uint64_t kMiB = 1 << 20;
  // The margin: 16 MiB on a small disk, 0.2% of a large one (20 MB of 10 GB).
  const Quota small{0, 16 * kMiB + 1000};
  const Quota large{10'000'000'000 - 20'001'000, 20'001'000};
  const std::string old(1000, 'o');
  struct Case {
    const char* name;
    std::optional<Quota> quota;
    std::size_t size;
    HeaderList headers;
    bool unsized;
    bool existing;  // a file of 1000 bytes is there before
    int status;
  } cases[] = {
      {"fits a small disk", small, 1000, {}, false, false, 201},
      {"one byte too many", small, 1001, {}, false, false, 507},
      {"over a file: the old one stays meanwhile", small, 1001, {}, false, true, 507},
      {"fits a large disk", large, 1000, {}, false, false, 201},
      {"one byte too many for a large disk", large, 1001, {}, false, false, 507},
      {"unknown length: written until the disk fills", small, 1001, {}, true, false, 201},
      {"unknown length announced by Finder",
       small,
       1001,
       {{"X-Expected-Entity-Length", "1001"}},
       true,
       false,
       507},
      {"in place: adds nothing",
       Quota{0, 16 * kMiB},
       1000,
       {{"Content-Range", "bytes 0-999/1000"}},
       false,
       true,
       204},
      {"in place: one byte past the end",
       Quota{0, 16 * kMiB},
       1,
       {{"Content-Range", "bytes 1000-1000/*"}},
       false,
       true,
       507},
      {"no free space told", std::nullopt, 1001, {}, false, false, 201},
      {"a disk that is full", Quota{16 * kMiB, 0}, 1, {}, false, false, 507},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(tmp.file("f.bin"));
    if (c.existing) write_file(tmp.file("f.bin"), old);
    space->space = c.quota;
    std::string data(c.size, 'n');
    std::unique_ptr<http::Body> body;
    if (c.unsized) {
      body = std::make_unique<UnsizedBody>(data);
    } else {
      body = http::string_body(data);
    }
    auto r = call_with_body(*spaced, "PUT", "/mnt/f.bin", c.headers, std::move(body));
    EXPECT_EQ(r.status, c.status) << r.body;
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(tmp.str()))
      names.insert(e.path().filename().string());
    if (c.status == 507) {
      EXPECT_NE(r.body.find("not enough free space"), std::string::npos) << r.body;
      // Nothing written: no staging file, the old file as it was.
      EXPECT_EQ(names, c.existing ? std::set<std::string>{"f.bin"} : std::set<std::string>{});
      if (c.existing) {
        EXPECT_EQ(read_file(tmp.file("f.bin")), old);
      }
    } else {
      EXPECT_EQ(names, std::set<std::string>{"f.bin"});
      EXPECT_EQ(std::filesystem::file_size(tmp.file("f.bin")),
                std::max<std::size_t>(c.size, c.existing ? 1000 : 0));
    }
  }
}

TEST_F(HandlerTest, QuotaAndWindowsTimesAfterPut) {
  EXPECT_EQ(req("PUT", "/mnt/w.txt", {}, "data").status, 201);
  auto patch = req(
      "PROPPATCH", "/mnt/w.txt", {},
      R"(<D:propertyupdate xmlns:D="DAV:" xmlns:Z="urn:schemas-microsoft-com:"><D:set><D:prop>
                      <Z:Win32CreationTime>Sat, 09 Sep 2001 01:46:40 GMT</Z:Win32CreationTime>
                      <Z:Win32LastAccessTime>Sat, 09 Sep 2001 01:46:40 GMT</Z:Win32LastAccessTime>
                      <Z:Win32LastModifiedTime>Sat, 09 Sep 2001 01:46:40 GMT</Z:Win32LastModifiedTime>
                      <Z:Win32FileAttributes>00000020</Z:Win32FileAttributes>
                      </D:prop></D:set></D:propertyupdate>)");
  EXPECT_EQ(patch.status, 207);
  EXPECT_EQ(patch.body.find("HTTP/1.1 4"), std::string::npos) << patch.body;
  struct stat st;
  ASSERT_EQ(::stat(tmp.file("w.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1000000000);
  // A date past the clock's end (2262) is no time to set: the file keeps
  // its own rather than one wrapped round to 1816.
  auto far = req(
      "PROPPATCH", "/mnt/w.txt", {},
      R"(<D:propertyupdate xmlns:D="DAV:" xmlns:Z="urn:schemas-microsoft-com:"><D:set><D:prop>
                    <Z:Win32LastModifiedTime>Fri, 31 Dec 9999 23:59:59 GMT</Z:Win32LastModifiedTime>
                    </D:prop></D:set></D:propertyupdate>)");
  EXPECT_EQ(far.status, 207);
  ASSERT_EQ(::stat(tmp.file("w.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1000000000);
  auto attrs = req(
      "PROPFIND", "/mnt/w.txt", {{"Depth", "0"}},
      R"(<propfind xmlns="DAV:"><prop><Win32FileAttributes xmlns="urn:schemas-microsoft-com:"/></prop></propfind>)");
  EXPECT_NE(attrs.body.find("00000020"), std::string::npos) << attrs.body;

  auto q = req(
      "PROPFIND", "/mnt/", {{"Depth", "0"}},
      R"(<propfind xmlns="DAV:"><prop><quota-available-bytes/><quota-used-bytes/></prop></propfind>)");
  EXPECT_NE(q.body.find("<D:quota-available-bytes>"), std::string::npos) << q.body;
  EXPECT_NE(q.body.find("<D:quota-used-bytes>"), std::string::npos) << q.body;
  // Live properties cannot be set, and then nothing is.
  auto live = req(
      "PROPPATCH", "/mnt/w.txt", {},
      R"(<propertyupdate xmlns="DAV:"><set><prop><getetag>x</getetag><foo xmlns="urn:f">1</foo></prop></set></propertyupdate>)");
  EXPECT_NE(live.body.find("403 Forbidden"), std::string::npos);
  EXPECT_NE(live.body.find("424 Failed Dependency"), std::string::npos);
  auto foo = req("PROPFIND", "/mnt/w.txt", {{"Depth", "0"}},
                 R"(<propfind xmlns="DAV:"><prop><foo xmlns="urn:f"/></prop></propfind>)");
  EXPECT_NE(foo.body.find("404 Not Found"), std::string::npos);
}

TEST_F(HandlerTest, MacosProbesNeverReachTheDisk) {
  write_file(tmp.file(".DS_Store"), "junk");
  write_file(tmp.file("real.txt"), "x");
  for (const char* probe :
       {"/mnt/.DS_Store", "/mnt/._real.txt", "/mnt/.localized", "/mnt/.Spotlight-V100",
        "/mnt/.metadata_never_index", "/mnt/.Trashes"}) {
    EXPECT_EQ(req("GET", probe).status, 404) << probe;
    EXPECT_EQ(req("PROPFIND", probe, {{"Depth", "0"}}).status, 404) << probe;
  }
  EXPECT_EQ(req("PUT", "/mnt/._real.txt", {}, "fork").status, 403);
  EXPECT_FALSE(exists(tmp.file("._real.txt")));
  auto list = req("PROPFIND", "/mnt/", {{"Depth", "1"}});
  EXPECT_EQ(list.body.find("DS_Store"), std::string::npos);
  std::filesystem::create_directory(tmp.file("folder"));
  write_file(tmp.file("folder/.DS_Store"), "junk");
  EXPECT_EQ(req("DELETE", "/mnt/folder/").status, 204);
}

// Dot files of other systems are files like any other: GNOME's list of
// hidden names, a folder's settings. Only macOS's own markers are kept out.
TEST_F(HandlerTest, DotFilesOfOtherSystemsAreOrdinaryFiles) {
  // .Trash-1000 is close to the refused .Trashes, so the names kept out cannot be matched by a
  // loose prefix.
  for (const char* name : {".hidden", ".directory", ".gitignore", ".Trash-1000"}) {
    std::string path = std::string("/mnt/") + name;
    EXPECT_EQ(req("PUT", path, {}, "a.txt\n").status, 201) << name;
    EXPECT_EQ(read_file(tmp.file(name)), "a.txt\n") << name;
    EXPECT_EQ(req("GET", path).body, "a.txt\n") << name;
    auto list = req("PROPFIND", "/mnt/", {{"Depth", "1"}});
    EXPECT_NE(list.body.find(std::string("<D:href>/mnt/") + name + "</D:href>"), std::string::npos)
        << name << list.body;
  }
}

// A refusal tells the client why, after the status line.
TEST_F(HandlerTest, RefusalsSayWhy) {
  write_file(tmp.file("file.txt"), "x");
  std::string too_long = "/mnt/" + std::string(300, 'n');
  struct Case {
    std::string method;
    std::string target;
    int status;
    std::string body;
  } cases[] = {
      {"PUT", too_long, 403, "403 Forbidden: the name is too long for the file system\n"},
      {"MKCOL", too_long, 403, "403 Forbidden: the name is too long for the file system\n"},
      {"PUT", "/mnt/missing/a.txt", 409, "409 Conflict: the folder to put it in does not exist\n"},
      {"PUT", "/mnt/file.txt/a.txt", 409,
       "409 Conflict: a part of the path is a file, not a folder\n"},
      {"PUT", "/mnt/", 405, "405 Method Not Allowed: a folder cannot be written as a file\n"},
      // Without a reason to give, the status line alone.
      {"GET", "/mnt/missing.txt", 404, "404 Not Found\n"},
  };
  for (const auto& c : cases) {
    auto r = req(c.method, c.target, {}, c.method == "PUT" ? "data" : "");
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(r.body, c.body) << c.method << " " << c.target;
    EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
  }
  EXPECT_FALSE(exists(tmp.file("missing")));
}

TEST_F(HandlerTest, HtmlIndexLinksWork) {
  std::filesystem::create_directory(tmp.file("d"));
  write_file(tmp.file("d/a b.txt"), "hello");
  std::filesystem::create_directory(tmp.file("d/sub"));
  // Asked for without a trailing slash, where a browser would resolve relative links against
  // /mnt/. The links are therefore checked as absolute paths.
  auto r = req("GET", "/mnt/d");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "text/html; charset=utf-8");
  EXPECT_NE(r.body.find("href=\"/mnt/d/a%20b.txt\""), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("href=\"/mnt/d/sub/\""), std::string::npos) << r.body;
  // The link to the parent folder.
  EXPECT_NE(r.body.find("href=\"/mnt/\""), std::string::npos) << r.body;
  EXPECT_EQ(req("GET", "/mnt/d/a%20b.txt").body, "hello");
}

// Only the handler's own index says it is one; a file's content, whatever
// its name and however it is asked for, never does (the gateway on the
// computer sandboxes everything else).
TEST_F(HandlerTest, OnlyTheIndexIsMarkedAsAnIndexPage) {
  std::filesystem::create_directory(tmp.file("d"));
  write_file(tmp.file("d/page.html"), "<script>1</script>");
  write_file(tmp.file("d/image.svg"), "<svg/>");
  struct Case {
    const char* method;
    const char* target;
    bool index;
  } cases[] = {
      {"GET", "/mnt/d/", true},
      {"HEAD", "/mnt/d/", true},
      {"GET", "/mnt/d", true},
      {"GET", "/mnt/", true},
      {"GET", "/mnt/d/page.html", false},
      {"GET", "/mnt/d/page.html/", false},
      {"HEAD", "/mnt/d/page.html", false},
      {"GET", "/mnt/d/image.svg", false},
      {"GET", "/mnt/d/missing", false},
      {"PROPFIND", "/mnt/d/", false},
  };
  for (const auto& c : cases) {
    auto r = req(c.method, c.target, {{"Depth", "0"}});
    EXPECT_EQ(r.header(std::string(kIndexPageField)), c.index ? std::string(kIndexPageValue) : "")
        << c.method << " " << c.target << " " << r.status;
  }
}

TEST_F(HandlerTest, SymlinksAreFollowedAndDeletedAlone) {
  // The link leads out of the served directory, and LocalFs follows it for reading and listing.
  TempDir outside{"dav"};
  write_file(outside.file("kept.txt"), "kept");
  ASSERT_EQ(::symlink(outside.str().c_str(), tmp.file("link").c_str()), 0);
  EXPECT_EQ(req("GET", "/mnt/link/kept.txt").body, "kept");
  auto list = req("PROPFIND", "/mnt/link/", {{"Depth", "1"}});
  EXPECT_NE(list.body.find("kept.txt"), std::string::npos);
  // Deletion acts on the link alone. Descending into it would empty the folder it points to, which
  // the last check rules out.
  EXPECT_EQ(req("DELETE", "/mnt/link").status, 204);
  EXPECT_FALSE(exists(tmp.file("link")));
  EXPECT_EQ(read_file(outside.file("kept.txt")), "kept");
}

TEST_F(HandlerTest, LocksGuardWritesUntilTheTokenComes) {
  EXPECT_EQ(req("PUT", "/mnt/l.txt", {}, "x").status, 201);
  auto lock = req(
      "LOCK", "/mnt/l.txt", {{"Timeout", "Second-100"}},
      R"(<lockinfo xmlns="DAV:"><lockscope><exclusive/></lockscope><locktype><write/></locktype><owner>me</owner></lockinfo>)");
  EXPECT_EQ(lock.status, 200);
  auto token = lock.header("lock-token");
  ASSERT_TRUE(token.starts_with("<urn:uuid:")) << token;
  auto refused = req("PUT", "/mnt/l.txt", {}, "y");
  EXPECT_EQ(refused.status, 423);
  EXPECT_NE(refused.body.find("lock-token-submitted"), std::string::npos);
  EXPECT_EQ(req("DELETE", "/mnt/l.txt").status, 423);
  EXPECT_EQ(req("PUT", "/mnt/l.txt", {{"If", "(" + token + ")"}}, "y").status, 204);
  EXPECT_EQ(req("UNLOCK", "/mnt/l.txt", {{"Lock-Token", token}}).status, 204);
  EXPECT_EQ(req("PUT", "/mnt/l.txt", {}, "z").status, 204);
  auto unmapped = req(
      "LOCK", "/mnt/new.txt", {},
      R"(<lockinfo xmlns="DAV:"><lockscope><shared/></lockscope><locktype><write/></locktype></lockinfo>)");
  EXPECT_EQ(unmapped.status, 201);
  EXPECT_EQ(read_file(tmp.file("new.txt")), "");
}

TEST_F(HandlerTest, DestinationsElsewhereAreRefused) {
  write_file(tmp.file("s.txt"), "s");
  struct Case {
    const char* dest;
    int status;
  };
  const Case cases[] = {
      {"http://other.host/mnt/d.txt", 502},
      {"http://device.test:8080/elsewhere/d.txt", 502},
      {"/mnt/../d.txt", 502},
      {"/mnt/%2e%2e/%2e%2e/d.txt", 400},
      {"/mnt/a%2fb", 400},
      {"ftp://device.test/mnt/d.txt", 400},
      {"/mnt/s.txt", 403},
      {"/mnt/nodir/d.txt", 409},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(req("COPY", "/mnt/s.txt", {{"Destination", c.dest}}).status, c.status) << c.dest;
  }
  EXPECT_EQ(
      req("COPY", "/mnt/s.txt", {{"Destination", "HTTP://DEVICE.TEST:8080/mnt/d.txt"}}).status,
      201);
}

// Only the three required operations: everything else answers 501 or 403,
// and listing still works.
class ListOnlyFs final : public FileSystem {
 public:
  Task<FsResult<std::unique_ptr<File>>> open(const DavPath&, const OpenOptions&) override {
    co_return FsErrc::NotFound;
  }
  Task<FsResult<std::unique_ptr<DirStream>>> read_dir(const DavPath& p,
                                                      const ListOptions&) override {
    std::vector<DirEntry> e;
    if (p.is_root()) e.push_back(DirEntry{"Photos", dir_meta()});
    co_return vector_dir_stream(std::move(e));
  }
  Task<FsResult<Metadata>> metadata(const DavPath& p) override {
    if (p.is_root() || p.str() == "/Photos") co_return dir_meta();
    co_return FsErrc::NotFound;
  }
};

TEST(HandlerDefaults, AMinimalFileSystemIsReadOnly) {
  HandlerConfig c;
  c.fs = std::make_shared<ListOnlyFs>();
  auto h = make_dav_handler(std::move(c));
  auto list = call(*h, "PROPFIND", "/", {{"Depth", "1"}});
  EXPECT_EQ(list.status, 207);
  EXPECT_NE(list.body.find("<D:href>/Photos/</D:href>"), std::string::npos) << list.body;
  EXPECT_EQ(call(*h, "MKCOL", "/x").status, 501);
  EXPECT_EQ(call(*h, "DELETE", "/Photos").status, 501);
  EXPECT_EQ(call(*h, "LOCK", "/x").status, 405);
  auto patch = call(
      *h, "PROPPATCH", "/", {},
      R"(<propertyupdate xmlns="DAV:"><set><prop><a xmlns="urn:a">1</a></prop></set></propertyupdate>)");
  EXPECT_NE(patch.body.find("403 Forbidden"), std::string::npos);
}

// A listing that counts how far it has been pulled.
class CountingFs final : public FileSystem {
 public:
  explicit CountingFs(int n) : n_(n) {}
  class Stream final : public DirStream {
   public:
    // pulled_ refers to the counter of the file system, which must therefore outlive the stream.
    Stream(int n, int& pulled) : n_(n), pulled_(pulled) {}
    Task<FsResult<std::optional<DirEntry>>> next() override {
      // The count serves as the position too, so entries are named file-1 to file-n, and a second
      // stream would carry on where the first one stopped.
      if (pulled_ >= n_) co_return std::optional<DirEntry>();
      ++pulled_;
      co_return std::optional<DirEntry>(DirEntry{"file-" + std::to_string(pulled_), file_meta(1)});
    }
    int n_;
    int& pulled_;
  };
  Task<FsResult<std::unique_ptr<File>>> open(const DavPath&, const OpenOptions&) override {
    co_return FsErrc::NotFound;
  }
  Task<FsResult<std::unique_ptr<DirStream>>> read_dir(const DavPath&, const ListOptions&) override {
    co_return std::unique_ptr<DirStream>(std::make_unique<Stream>(n_, pulled));
  }
  Task<FsResult<Metadata>> metadata(const DavPath& p) override {
    co_return p.is_root() ? dir_meta() : file_meta(1);
  }
  int pulled = 0;

 private:
  int n_;
};

TEST(HandlerStreaming, PropfindIsWrittenAsItIsPulled) {
  // Kept here as well as in the config, so that the counter can be read while the handler runs.
  auto fs = std::make_shared<CountingFs>(100000);
  HandlerConfig c;
  c.fs = fs;
  auto h = make_dav_handler(std::move(c));
  run_task([&]() -> Task<void> {
    http::Request req;
    req.method = "PROPFIND";
    req.target = "/";
    req.headers.add("Depth", "1");
    auto resp = co_await h->handle(std::move(req));
    EXPECT_EQ(resp.status, 207);
    EXPECT_EQ(fs->pulled, 0);  // nothing listed before the server pulls
    std::vector<std::uint8_t> buf(16384);
    auto n = co_await resp.body->read(buf);
    EXPECT_GT(*n, 0u);
    // With 100000 entries available, a handler that collected the listing first would have pulled
    // them all by now.
    EXPECT_LT(fs->pulled, 1000);  // one pull makes one small batch
    std::size_t total = *n;
    for (;;) {
      auto more = co_await resp.body->read(buf);
      if (*more == 0) break;
      total += *more;
    }
    EXPECT_EQ(fs->pulled, 100000);
    // More than 10000000 bytes, or 100 for each entry on average, shows that the entries were
    // written out and not merely counted.
    EXPECT_GT(total, 100000u * 100);
  }());
}

TEST(HandlerRobustness, NothingARequestSendsBreaksIt) {
  TempDir tmp{"dav"};
  HandlerConfig c;
  c.fs = std::make_shared<LocalFs>(tmp.str());
  c.locks = std::make_shared<LockStore>();
  c.prefix = "/m";
  auto h = make_dav_handler(std::move(c));
  std::mt19937 rng(7);
  const std::vector<std::string> methods = {"GET",  "PUT",     "PROPFIND", "PROPPATCH", "MKCOL",
                                            "COPY", "MOVE",    "LOCK",     "UNLOCK",    "DELETE",
                                            "HEAD", "OPTIONS", "BREW"};
  const std::vector<std::string> pieces = {"/m", "/", "a",    "%", "%2", "%00", "%2f", "..",
                                           ".",  "é", "\xff", "?", "#",  "b c", "//",  "%c0%ae"};
  const std::vector<std::string> header_names = {"Depth",     "Destination", "If",
                                                 "Overwrite", "Range",       "Content-Range",
                                                 "Timeout",   "Lock-Token",  "If-Match"};
  const std::vector<std::string> values = {"",
                                           "0",
                                           "1",
                                           "infinity",
                                           "T",
                                           "F",
                                           "(<x>)",
                                           "(Not [\"",
                                           "<urn:uuid:x>",
                                           "bytes=1-0",
                                           "bytes 1-0/0",
                                           "Second-x",
                                           "http://m/../..",
                                           "/m/a",
                                           "*",
                                           "\"\""};
  const std::vector<std::string> bodies = {
      "",
      "<",
      "<propfind xmlns=\"DAV:\"><allprop/></propfind>",
      "<lockinfo xmlns=\"DAV:\"><lockscope/></lockinfo>",
      "<propertyupdate xmlns=\"DAV:\"><set><prop><x/></prop></set></propertyupdate>",
      "<!DOCTYPE a [<!ENTITY e \"e\">]><a>&e;</a>",
      "\0\0"};
  auto pick = [&](const std::vector<std::string>& v) { return v[rng() % v.size()]; };
  for (int i = 0; i < 1500; ++i) {
    std::string target;
    for (int k = 0, n = static_cast<int>(rng() % 5); k < n; ++k) target += pick(pieces);
    HeaderList hs;
    for (int k = 0, n = static_cast<int>(rng() % 4); k < n; ++k)
      hs.emplace_back(pick(header_names), pick(values));
    auto r = call(*h, pick(methods), target, hs, pick(bodies));
    ASSERT_GE(r.status, 200) << target;
    ASSERT_LT(r.status, 600) << target;
    ASSERT_NE(r.status, 500) << target;
  }
}

}  // namespace
}  // namespace tarn::dav::testing

namespace tarn::dav::testing {
namespace {

// Creates a folder and a file through the handler, then reads their modes from the disk and asks
// for the file in other capitals.
TEST(LocalFsSwitches, ModesAndCaseFollowTheSwitches) {
  struct Case {
    bool public_modes;
    bool case_insensitive;
    unsigned dir_mode;
    unsigned file_mode;
    int mixed_case_get;
  };
  // The two switches are set in opposite ways, so a mix-up between them would fail both rows.
  const Case cases[] = {
      {true, false, 0755, 0644, 404},
      {false, true, 0700, 0600, 200},
  };
  for (const auto& c : cases) {
    TempDir tmp{"dav"};
    LocalFsOptions o;
    o.public_modes = c.public_modes;
    o.case_insensitive = c.case_insensitive;
    HandlerConfig hc;
    hc.fs = std::make_shared<LocalFs>(tmp.str(), o);
    auto h = make_dav_handler(std::move(hc));
    EXPECT_EQ(call(*h, "MKCOL", "/Dir").status, 201);
    EXPECT_EQ(call(*h, "PUT", "/Dir/File.txt", {}, "x").status, 201);
    struct stat st;
    ASSERT_EQ(::stat(tmp.file("Dir").c_str(), &st), 0);
    // The mask leaves the permission bits and drops the file type, which st_mode also holds.
    EXPECT_EQ(st.st_mode & 0777, c.dir_mode);
    ASSERT_EQ(::stat(tmp.file("Dir/File.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, c.file_mode);
    EXPECT_EQ(call(*h, "GET", "/dir/FILE.TXT").status, c.mixed_case_get);
  }
}

}  // namespace
}  // namespace tarn::dav::testing
