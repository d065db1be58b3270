// What pull, push and ls are made of, without a device: partial names, the
// progress bar, device paths, and the listing parser against canned
// answers (hostile ones among them).
#include "tarn/client/transfer.hpp"
#include "tarn/client/cli.hpp"
#include "tarn/client/remote.hpp"
#include "tarn/testing/run_task.hpp"

#include <gtest/gtest.h>

#include <deque>

namespace tarn::client {
namespace {

TEST(PartialNames, SayWhatTheyArePartsOfAndFitAFileName) {
  auto fp = version_fingerprint("IMG_0001.JPG", 1234, 1'600'000'000'000'000'000, "\"abc\"");
  auto name = partial_name("IMG_0001.JPG", fp);
  EXPECT_EQ(name.size(), 15 + 12u);
  EXPECT_TRUE(name.starts_with(".tarn-"));
  auto back = parse_partial_name(name);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->name, "IMG_0001.JPG");
  EXPECT_EQ(back->fingerprint, fp);

  // A long name is cut to fit 255 bytes, never inside a character.
  std::string long_name;
  for (int i = 0; i < 200; ++i) long_name += "é";  // 400 bytes
  auto cut = partial_name(long_name, fp);
  EXPECT_LE(cut.size(), 255u);
  EXPECT_GE(cut.size(), 254u);
  EXPECT_TRUE(parse_partial_name(cut));
  EXPECT_EQ(parse_partial_name(cut)->name.size() % 2, 0u);

  for (std::string_view other : {"IMG_0001.JPG", ".tarn-part-1234-x", ".tarn-0000000g.x",
                                 ".tarn-00000000", ".tarn-00000000x", "tarn-00000000.x"}) {
    EXPECT_FALSE(parse_partial_name(other)) << other;
  }
}

TEST(PartialNames, AnyChangeOfTheVersionChangesTheFingerprint) {
  auto base = version_fingerprint("a", 10, 1000, "e");
  EXPECT_EQ(base, version_fingerprint("a", 10, 1000, "e"));
  EXPECT_NE(base, version_fingerprint("b", 10, 1000, "e"));
  EXPECT_NE(base, version_fingerprint("a", 11, 1000, "e"));
  EXPECT_NE(base, version_fingerprint("a", 10, 1001, "e"));
  EXPECT_NE(base, version_fingerprint("a", 10, 1000, "f"));
  // The fields do not run into each other.
  EXPECT_NE(version_fingerprint("ab", 1, 0, "c"), version_fingerprint("a", 1, 0, "bc"));
}

TEST(ProgressBar, ShowsShareRateTimeLeftAndFilesWithinTheWidth) {
  TransferProgress p;
  p.planned(3, 300 << 20);
  p.planning_done();
  auto a = p.begin("IMG_0001.JPG", 100 << 20, 0);
  p.add(a, 50 << 20);
  p.end(p.begin("done.txt", 100 << 20, 100 << 20));
  auto s = p.snapshot();
  EXPECT_EQ(s.bytes_done, 150u << 20);
  EXPECT_EQ(s.files_done, 1u);

  auto wide = progress_line(s, 10 << 20, 160);
  EXPECT_NE(wide.find(" 50% [###############...............]"), std::string::npos) << wide;
  EXPECT_NE(wide.find("150.0 MB/300.0 MB"), std::string::npos) << wide;
  EXPECT_NE(wide.find("10.0 MB/s"), std::string::npos) << wide;
  EXPECT_NE(wide.find("0:15 left"), std::string::npos) << wide;
  EXPECT_NE(wide.find("1/3 files"), std::string::npos) << wide;
  EXPECT_NE(wide.find("IMG_0001.JPG 50%"), std::string::npos) << wide;

  for (std::size_t width : {20u, 40u, 60u, 80u}) {
    auto line = progress_line(s, 10 << 20, width);
    std::size_t columns = 0;
    for (unsigned char c : line) columns += (c & 0xC0) != 0x80;
    EXPECT_LE(columns, width) << line;
    EXPECT_TRUE(line.starts_with(" 50%")) << line;
  }
  // A restarted file takes its bytes back out of the total.
  p.rewind(a, 0);
  EXPECT_EQ(p.snapshot().bytes_done, 100u << 20);

  TransferProgress listing;
  EXPECT_NE(progress_line(listing.snapshot(), 0, 80).find("listing…"), std::string::npos);
}

TEST(ProgressBar, NamesCannotDriveTheTerminal) {
  EXPECT_EQ(terminal_text("a\x1b[2Jb"), "a?[2Jb");
  EXPECT_EQ(terminal_text("x\xc2\x9by"), "x?y");  // C1 CSI
  EXPECT_EQ(terminal_text("Zoé"), "Zoé");
  EXPECT_EQ(terminal_text("bad\xff"), "bad\xef\xbf\xbd");
  TransferProgress p;
  p.planning_done();
  p.begin("evil\x1b]0;title\x07", 10, 0);
  auto line = progress_line(p.snapshot(), 0, 200);
  EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
  EXPECT_EQ(line.find('\x07'), std::string::npos) << line;
}

TEST(DevicePaths, AreCleanAndNameTheirDevice) {
  struct Case {
    std::string text;
    std::optional<std::string> device;
    std::string path;  // empty: refused
  };
  for (const auto& c : std::vector<Case>{
           {"/Files/a.txt", std::nullopt, "/Files/a.txt"},
           {"//Files//a b/", std::nullopt, "/Files/a b"},
           {"/", std::nullopt, "/"},
           {"phone:/Files", "phone", "/Files"},
           {"iPhone-de-Zoé:/Photos/IMG_1.JPG", "iPhone-de-Zoé", "/Photos/IMG_1.JPG"},
           {"phone:", "phone", "/"},
           {"Files/a", std::nullopt, ""},
           {"phone:Files", std::nullopt, ""},
           {"/Files/../etc", std::nullopt, ""},
           {"/Files/./a", std::nullopt, ""},
           {":/Files", std::nullopt, ""},
           {"-x:/Files", std::nullopt, ""},
       }) {
    auto p = parse_device_path(c.text);
    if (c.path.empty()) {
      EXPECT_FALSE(p) << c.text;
      continue;
    }
    ASSERT_TRUE(p) << c.text << ": " << p.error().to_string();
    EXPECT_EQ(p->device, c.device) << c.text;
    EXPECT_EQ(p->path, c.path) << c.text;
  }
}

TEST(DevicePaths, HrefsDecodeAndPathsEncode) {
  EXPECT_EQ(encode_path("/Files/a b/c#d?é"), "/Files/a%20b/c%23d%3F%C3%A9");
  EXPECT_EQ(decode_href("/Files/a%20b/c%23d%3F%C3%A9"), "/Files/a b/c#d?é");
  EXPECT_EQ(decode_href("http://device/Files/x/"), "/Files/x");
  EXPECT_EQ(decode_href("/"), "/");
  for (std::string_view bad :
       {"/Files/%2e%2e/x", "/a/%00b", "/a/%zz", "/a/%4", "Files/x", "/a/../b"}) {
    EXPECT_FALSE(decode_href(bad)) << bad;
  }
}

TEST(HttpDates, ReadAndWrittenBothWays) {
  auto t = parse_http_date("Sun, 13 Sep 2020 12:26:40 GMT");
  ASSERT_TRUE(t);
  EXPECT_EQ(std::chrono::system_clock::to_time_t(*t), 1600000000);
  EXPECT_EQ(http_date(*t), "Sun, 13 Sep 2020 12:26:40 GMT");
  for (std::string_view bad : {"", "Sun, 13 Sep 2020 12:26:40 UTC", "Sun, 32 Sep 2020 12:26:40 GMT",
                               "Sun, 13 Foo 2020 12:26:40 GMT", "Sun, 13 Sep 2020 25:26:40 GMT"}) {
    EXPECT_FALSE(parse_http_date(bad)) << bad;
  }
}

TEST(CommandLine, TransfersTakeTheirPathsInOrder) {
  auto run = [](std::vector<std::string> args) { return parse_command(args); };
  auto pull = run({"pull", "phone:/Files/a", "/Files/b", "here", "-j", "8", "--json"});
  ASSERT_TRUE(pull) << pull.error().to_string();
  auto& p = std::get<PullCommand>(*pull);
  EXPECT_EQ(p.device.name, "phone");
  EXPECT_EQ(p.sources, (std::vector<std::string>{"/Files/a", "/Files/b"}));
  EXPECT_EQ(p.local, "here");
  EXPECT_EQ(p.jobs, 8u);
  EXPECT_TRUE(p.json);

  auto push = run({"push", "a.txt", "dir", "--device", "pad", "/Files"});
  ASSERT_TRUE(push) << push.error().to_string();
  EXPECT_EQ(std::get<PushCommand>(*push).sources, (std::vector<std::string>{"a.txt", "dir"}));
  EXPECT_EQ(std::get<PushCommand>(*push).dest, "/Files");
  EXPECT_EQ(std::get<PushCommand>(*push).device.name, "pad");

  auto ls = run({"ls"});
  ASSERT_TRUE(ls);
  EXPECT_EQ(std::get<LsCommand>(*ls).path, "/");
  auto photos = run({"photos", "Pictures", "--from", "/Photos", "--usb"});
  ASSERT_TRUE(photos) << photos.error().to_string();
  EXPECT_EQ(std::get<PhotosCommand>(*photos).from, "/Photos");
  EXPECT_TRUE(std::get<PhotosCommand>(*photos).device.usb);

  struct Refused {
    std::vector<std::string> args;
    std::string says;
  };
  for (const auto& r : std::vector<Refused>{
           {{"pull", "/Files/a"}, "usage: tarn pull"},
           {{"push", "a"}, "usage: tarn push"},
           {{"pull", "phone:/a", "pad:/b", "here"}, "one device at a time"},
           {{"pull", "phone:/a", "here", "--device", "pad"}, "one device at a time"},
           {{"pull", "a", "here"}, "is not a device path"},
           {{"push", "a", "Files"}, "is not a device path"},
           {{"pull", "/a", "here", "--jobs", "0"}, "give 1 to 16"},
           {{"pull", "/a", "here", "--jobs", "17"}, "give 1 to 16"},
           {{"ls", "/a", "/b"}, "unexpected argument '/b'"},
           {{"photos"}, "usage: tarn photos"},
           {{"ls", "--address", "10.0.0.1", "--usb"}, "exclude each other"},
           {{"completion", "tcsh"}, "bash, zsh or fish"},
           {{"list", "--json=yes"}, "takes no value"},
       }) {
    auto cmd = run(r.args);
    ASSERT_FALSE(cmd) << r.args.front();
    EXPECT_NE(cmd.error().message().find(r.says), std::string::npos) << cmd.error().message();
  }
}

// A device that answers every request with the next canned answer.
class Canned final : public Upstream {
 public:
  struct Answer {
    int status;
    std::string body;
    std::string type = "application/xml; charset=utf-8";
  };
  std::deque<Answer> answers;
  std::vector<std::string> asked;  // "METHOD target depth"
  Task<Result<http::Response>> send(http::Request request, Replay) override {
    asked.push_back(request.method + " " + request.target + " " +
                    std::string(request.headers.get("depth").value_or("")));
    auto a = answers.front();
    answers.pop_front();
    http::Response r;
    r.status = a.status;
    r.headers.set("Content-Type", a.type);
    r.body = http::string_body(a.body);
    co_return r;
  }
};

std::string response_xml(std::string_view href, std::string_view props,
                         std::string_view status = "HTTP/1.1 200 OK") {
  return fmt::format(
      "<D:response><D:href>{}</D:href><D:propstat><D:prop>{}</D:prop><D:status>{}</D:status>"
      "</D:propstat></D:response>",
      href, props, status);
}

std::string multistatus(const std::string& inner) {
  return "<?xml version=\"1.0\"?>\n<D:multistatus xmlns:D=\"DAV:\">" + inner + "</D:multistatus>";
}

struct Listing : ::testing::Test {
  asio::io_context ctx;
  std::shared_ptr<Canned> device = std::make_shared<Canned>();
  Remote remote{device};
  Result<std::vector<RemoteEntry>> list(const std::string& path) {
    return testing::run_task(
        ctx, [](Remote& r, std::string path) -> Task<Result<std::vector<RemoteEntry>>> {
          std::vector<RemoteEntry> out;
          std::function<void(RemoteEntry)> keep = [&out](RemoteEntry e) {
            out.push_back(std::move(e));
          };
          auto listed = co_await r.list(path, keep);
          if (!listed) co_return std::move(listed).error();
          co_return out;
        }(remote, path));
  }
};

TEST_F(Listing, EntriesComeDecodedWithoutTheFolderItself) {
  device->answers.push_back(
      {207,
       multistatus(
           response_xml("/Files/", "<D:resourcetype><D:collection/></D:resourcetype>") +
           response_xml("/Files/My%20Pics/",
                        "<D:resourcetype><D:collection/></D:resourcetype>"
                        "<D:getlastmodified>Sun, 13 Sep 2020 12:26:40 GMT</D:getlastmodified>") +
           response_xml("/Files/Zo%C3%A9.txt",
                        "<D:resourcetype/><D:getcontentlength>12</D:getcontentlength>"
                        "<D:getetag>\"e1\"</D:getetag>") +
           // A property the device does not have comes in a 404 propstat.
           "<D:response><D:href>/Files/b</D:href><D:propstat><D:prop><D:getcontentlength>5"
           "</D:getcontentlength></D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat>"
           "<D:propstat><D:prop><D:getetag>\"wrong\"</D:getetag></D:prop><D:status>HTTP/1.1 404 "
           "Not Found</D:status></D:propstat></D:response>")});
  auto entries = list("/Files");
  ASSERT_TRUE(entries) << entries.error().to_string();
  EXPECT_EQ(device->asked, (std::vector<std::string>{"PROPFIND /Files/ 1"}));
  ASSERT_EQ(entries->size(), 3u);
  EXPECT_EQ((*entries)[0].path, "/Files/My Pics");
  EXPECT_EQ((*entries)[0].name, "My Pics");
  EXPECT_TRUE((*entries)[0].is_dir);
  EXPECT_EQ(std::chrono::system_clock::to_time_t(*(*entries)[0].modified), 1600000000);
  EXPECT_EQ((*entries)[1].name, "Zoé.txt");
  EXPECT_FALSE((*entries)[1].is_dir);
  EXPECT_EQ((*entries)[1].size, 12u);
  EXPECT_EQ((*entries)[1].etag, "\"e1\"");
  EXPECT_EQ((*entries)[2].size, 5u);
  EXPECT_EQ((*entries)[2].etag, "");
}

TEST_F(Listing, ABrokenOrHostileAnswerIsAnErrorNotAListing) {
  struct Case {
    std::string name, body;
  };
  for (const auto& c : std::vector<Case>{
           {"not XML", "<D:multistatus xmlns:D=\"DAV:\"><D:response>"},
           {"a path that climbs",
            multistatus(response_xml("/Files/%2e%2e/etc", "<D:resourcetype/>"))},
           {"a text past the limit",
            multistatus(response_xml("/Files/" + std::string(kMaxListingText + 1, 'a'),
                                     "<D:resourcetype/>"))},
       }) {
    device->answers.push_back({207, c.body});
    auto entries = list("/Files");
    ASSERT_FALSE(entries) << c.name;
    EXPECT_EQ(entries.error().kind(), ErrorKind::InvalidData)
        << c.name << ": " << entries.error().to_string();
  }
}

TEST_F(Listing, ARefusalCarriesItsStatusAndReason) {
  device->answers.push_back({404, "404 Not Found\n", "text/plain; charset=utf-8"});
  device->answers.push_back(
      {403, "403 Forbidden: the camera roll takes only pictures\n", "text/plain; charset=utf-8"});
  device->answers.push_back({500, "<html>...</html>", "text/html"});
  auto missing = list("/Files/none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::NotFound);
  EXPECT_EQ(answered_status(missing.error()), 404);
  EXPECT_FALSE(is_link_failure(missing.error()));
  auto refused = list("/Photos");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "the device answered 403 Forbidden: the camera roll takes only pictures");
  auto broken = list("/x");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message(),
            "the device answered 500 Internal Server Error");  // no page's markup
  EXPECT_TRUE(is_link_failure(Error::msg("gone", ErrorKind::ConnectionAborted)));
}

}  // namespace
}  // namespace tarn::client
