// Errors as a browser sees them: a page with the same status and reason and
// a way back up, while WebDAV clients keep their plain line.
#include "mem_fs.hpp"
#include "support.hpp"

#include "tarn/dav/error_page.hpp"
#include "tarn/dav/local_fs.hpp"

#include <gtest/gtest.h>

namespace tarn::dav::testing {
namespace {

const HeaderList kBrowser{{"Accept", "text/html,application/xhtml+xml,*/*;q=0.8"}};

struct ErrorPage : ::testing::Test {
  TempDir tmp{"dav-errors"};
  std::shared_ptr<DavHandler> h = handler_at_mnt(std::make_shared<LocalFs>(tmp.str()));
};

TEST_F(ErrorPage, ABrowserGetsAPageWithAWayBackUp) {
  auto page = call(*h, "GET", "/mnt/a%20b/missing.txt", kBrowser);
  EXPECT_EQ(page.status, 404);
  EXPECT_EQ(page.header("content-type"), "text/html; charset=utf-8");
  EXPECT_NE(page.body.find("<h1>404 Not Found</h1>"), std::string::npos) << page.body;
  EXPECT_NE(page.body.find("<a href=\"/mnt/a%20b/\">Back to /mnt/a b/</a>"), std::string::npos)
      << page.body;
  EXPECT_NE(page.body.find("<a href=\"/\">The device's root</a>"), std::string::npos) << page.body;
  EXPECT_EQ(page.body.find("<script"), std::string::npos);

  auto head = call(*h, "HEAD", "/mnt/missing", kBrowser);
  EXPECT_EQ(head.status, 404);
  EXPECT_EQ(head.header("content-type"), "text/html; charset=utf-8");
  EXPECT_TRUE(head.body.empty());
}

TEST_F(ErrorPage, ClientsAndOtherMethodsKeepThePlainLine) {
  struct Case {
    std::string method;
    HeaderList headers;
  };
  for (const auto& c : std::vector<Case>{{"GET", {}},
                                         {"GET", {{"Accept", "*/*"}}},
                                         {"PROPFIND", kBrowser},
                                         {"DELETE", kBrowser}}) {
    auto r = call(*h, c.method, "/mnt/missing.txt", c.headers);
    EXPECT_GE(r.status, 400) << c.method;
    EXPECT_EQ(r.header("content-type").find("text/html"), std::string::npos) << c.method;
    EXPECT_EQ(r.body.find("<html"), std::string::npos) << c.method;
  }
  // A success is left alone whatever the request prefers.
  write_file(tmp.file("b.txt"), "b");
  auto ok = call(*h, "GET", "/mnt/b.txt", kBrowser);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "b");
}

TEST(ErrorPageFor, EscapesWhatItShowsAndLinksTheFolderAsSpelt) {
  http::Response refusal;
  refusal.status = 403;
  refusal.headers.set("Content-Type", "text/plain; charset=utf-8");
  refusal.body = http::string_body("403 Forbidden: <b>no</b>\n");
  auto page = run_task(error_page_for("GET", "text/html", "/m/%3Cx%3E/y?q=1", std::move(refusal)));
  ASSERT_TRUE(page.body);
  auto text = run_task(http::read_to_string(*page.body, 1 << 16)).value();
  EXPECT_NE(text.find("<a href=\"/m/%3Cx%3E/\">Back to /m/&lt;x&gt;/</a>"), std::string::npos)
      << text;
  EXPECT_NE(text.find("403 Forbidden: &lt;b&gt;no&lt;/b&gt;"), std::string::npos) << text;
  EXPECT_EQ(text.find("<b>"), std::string::npos) << text;
}

}  // namespace
}  // namespace tarn::dav::testing
