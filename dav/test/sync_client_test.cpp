// What sync clients need of PUT: the modification time they send kept, and
// their way of being told so.
#include "support.hpp"

#include "tarn/dav/local_fs.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <type_traits>

namespace tarn::dav::testing {
namespace {

struct SyncClientTest : ::testing::Test {
  void SetUp() override {
    HandlerConfig c;
    c.fs = std::make_shared<LocalFs>(tmp.str());
    c.prefix = "/mnt";
    h = make_dav_handler(std::move(c));
  }
  // The file's modification time: seconds since 1970 and nanoseconds.
  std::pair<std::int64_t, long> mtime(const std::string& name) {
    struct stat st {};
    EXPECT_EQ(::stat(tmp.file(name).c_str(), &st), 0);
    return {st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
  }
  TempDir tmp{"dav"};
  std::shared_ptr<DavHandler> h;
};

// The clock of the times below: 64 bits of nanoseconds, from 1677 to 2262.
static_assert(std::is_same_v<SystemTime::duration, std::chrono::nanoseconds>);

TEST_F(SyncClientTest, OcMtimeIsKeptAfterTheBodyAndAcknowledged) {
  struct Case {
    std::string value;
    // Seconds and nanoseconds; nothing: not a time the clock holds, so
    // ignored and the file keeps the upload's time.
    std::optional<std::pair<std::int64_t, long>> kept;
  } cases[] = {
      {"1700000000", {{1700000000, 0}}},
      {"1700000000.25", {{1700000000, 250000000}}},
      {"1700000000.123456789", {{1700000000, 123456789}}},
      {"0", {{0, 0}}},
      {"2147483647", {{2147483647, 0}}},
      {"-1", {{-1, 0}}},
      {"-0.5", {{-1, 500000000}}},
      // The clock's last nanosecond (2262-04-11), and one past it: the
      // values that once wrapped round to 1677.
      {"9223372036", {{9223372036, 0}}},
      {"9223372036.854775807", {{9223372036, 854775807}}},
      {"9223372036.854775808", std::nullopt},
      {"9223372037", std::nullopt},
      {"-9223372036.854775807", {{-9223372037, 145224193}}},
      {"-9223372037", std::nullopt},
      {"32503680000", std::nullopt},   // 3000-01-01, once 1830
      {"253402300799", std::nullopt},  // 9999-12-31, once 1816
      {"253402300800", std::nullopt},
      {"9223372036854775807", std::nullopt},
      {"-9223372036854775808", std::nullopt},
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"1e20", std::nullopt},
      {"1e9", std::nullopt},
      {"12abc", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"--5", std::nullopt},
      {"+5", std::nullopt},
      {"abc", std::nullopt},
      {"17.", std::nullopt},
      {"17.1234567890", std::nullopt},
      {"17.-5", std::nullopt},
      {" 1700000000", std::nullopt},
  };
  // Whether the disk under the test holds a time (ext4 stops at 1901 and
  // 2446, some file systems at 2038): a time it clamps is not acknowledged.
  auto disk_holds = [&](std::pair<std::int64_t, long> t) {
    write_file(tmp.file("probe"), "p");
    struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(t.first), t.second}};
    return ::utimensat(AT_FDCWD, tmp.file("probe").c_str(), times, 0) == 0 && mtime("probe") == t;
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE("X-OC-Mtime: " + c.value);
    std::string name = "f" + std::to_string(i++) + ".txt";
    auto before = std::chrono::system_clock::now();
    auto r = call(*h, "PUT", "/mnt/" + name, {{"X-OC-Mtime", c.value}}, "content");
    auto after = std::chrono::system_clock::now();
    EXPECT_EQ(r.status, 201);
    EXPECT_EQ(read_file(tmp.file(name)), "content");
    if (c.kept && disk_holds(*c.kept)) {
      EXPECT_EQ(r.header("x-oc-mtime"), "accepted");
      EXPECT_EQ(mtime(name), *c.kept);
      // What the answer says of the file is what it now is.
      auto listed = call(*h, "PROPFIND", "/mnt/" + name, {{"Depth", "0"}});
      std::string etag = r.header("etag");
      etag = "&quot;" + etag.substr(1, etag.size() - 2) + "&quot;";
      EXPECT_NE(listed.body.find("<D:getetag>" + etag + "</D:getetag>"), std::string::npos)
          << etag << listed.body;
    } else if (c.kept) {
      // Asked, clamped by the disk: not acknowledged.
      EXPECT_EQ(r.header("x-oc-mtime"), "");
      EXPECT_NE(mtime(name), *c.kept);
    } else {
      EXPECT_EQ(r.header("x-oc-mtime"), "");
      using std::chrono::seconds;
      auto since = std::chrono::floor<seconds>(before.time_since_epoch()).count();
      auto until = std::chrono::ceil<seconds>(after.time_since_epoch()).count();
      EXPECT_GE(mtime(name).first, since - 1);
      EXPECT_LE(mtime(name).first, until + 1);
    }
  }
}

TEST_F(SyncClientTest, TimesPastTheClockAreShownAtItsEnds) {
  // Times a disk holds and the clock does not (ext4 and tmpfs go past
  // 2262): shown as the clock's last or first second, never wrapped round
  // to another century.
  struct Case {
    std::int64_t seconds;
    const char* shown;
  } cases[] = {
      {13569465600, "Fri, 11 Apr 2262 23:47:16 GMT"},
      {9223372037, "Fri, 11 Apr 2262 23:47:16 GMT"},
      {-9223372037, "Tue, 21 Sep 1677 00:12:43 GMT"},
  };
  int held = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seconds);
    write_file(tmp.file("far.txt"), "far");
    struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(c.seconds), 0}};
    if (::utimensat(AT_FDCWD, tmp.file("far.txt").c_str(), times, 0) != 0 ||
        mtime("far.txt") != std::make_pair(c.seconds, 0L)) {
      continue;  // not a time this disk holds (ext4 stops at 1901)
    }
    ++held;
    auto got = call(*h, "GET", "/mnt/far.txt");
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.header("last-modified"), c.shown);
    auto listed = call(*h, "PROPFIND", "/mnt/far.txt", {{"Depth", "0"}});
    EXPECT_NE(listed.body.find(std::string("<D:getlastmodified>") + c.shown), std::string::npos)
        << listed.body;
  }
  if (held == 0) GTEST_SKIP() << "the disk of the test folder holds no time past the clock's";
}

TEST_F(SyncClientTest, OcMtimeOnAReplacedFileAndAPartialUpload) {
  ASSERT_EQ(call(*h, "PUT", "/mnt/a.txt", {}, "old").status, 201);
  auto replaced = call(*h, "PUT", "/mnt/a.txt", {{"X-OC-Mtime", "1600000000"}}, "new!");
  EXPECT_EQ(replaced.status, 204);
  EXPECT_EQ(replaced.header("x-oc-mtime"), "accepted");
  EXPECT_EQ(mtime("a.txt"), std::make_pair(std::int64_t(1600000000), 0L));
  EXPECT_EQ(replaced.header("last-modified"), "Sun, 13 Sep 2020 12:26:40 GMT");
  auto part = call(*h, "PUT", "/mnt/a.txt",
                   {{"Content-Range", "bytes 0-1/4"}, {"X-OC-Mtime", "1500000000"}}, "NE");
  EXPECT_EQ(part.status, 204);
  EXPECT_EQ(part.header("x-oc-mtime"), "accepted");
  EXPECT_EQ(read_file(tmp.file("a.txt")), "NEw!");
  EXPECT_EQ(mtime("a.txt"), std::make_pair(std::int64_t(1500000000), 0L));
  // A refused upload keeps the old time as well as the old content.
  auto refused = call(*h, "PUT", "/mnt/a.txt", {{"If-Match", "\"nope\""}, {"X-OC-Mtime", "1"}},
                      "x");
  EXPECT_EQ(refused.status, 412);
  EXPECT_EQ(refused.header("x-oc-mtime"), "");
  EXPECT_EQ(mtime("a.txt"), std::make_pair(std::int64_t(1500000000), 0L));
}

// A file system that stores another time than it is asked to, as one does
// with a time it cannot hold.
class ClampingFs final : public FileSystem {
 public:
  explicit ClampingFs(std::string root) : local_(std::move(root)) {}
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
  Task<FsResult<void>> set_modified(const DavPath& p, SystemTime) override {
    co_return co_await local_.set_modified(p, SystemTime(std::chrono::seconds(946684800)));
  }

 private:
  LocalFs local_;
};

TEST_F(SyncClientTest, OcMtimeIsAcknowledgedOnlyWhenTheFileHoldsIt) {
  HandlerConfig c;
  c.fs = std::make_shared<ClampingFs>(tmp.str());
  auto clamping = make_dav_handler(std::move(c));
  auto r = call(*clamping, "PUT", "/c.txt", {{"X-OC-Mtime", "1700000000"}}, "x");
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.header("x-oc-mtime"), "");
  EXPECT_EQ(mtime("c.txt"), std::make_pair(std::int64_t(946684800), 0L));
  // The time it did take, to the second, is acknowledged.
  auto same = call(*clamping, "PUT", "/c.txt", {{"X-OC-Mtime", "946684800.5"}}, "y");
  EXPECT_EQ(same.header("x-oc-mtime"), "accepted");
}

}  // namespace
}  // namespace tarn::dav::testing
