// The one reading of a request's URLs: its target, and a Destination or If
// header tag, whichever component (the daemon's router, the handler) asks.
#include "tarn/dav/target.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tarn::dav {
namespace {

TEST(RequestTarget, PathsQueriesAbsoluteFormAndWhatIsRefused) {
  struct Case {
    std::string_view target;
    const char* path;  // nullptr: refused
    bool trailing_slash = false;
    bool empty_first_segment = false;
    bool asterisk = false;
  } cases[] = {
      {"/", "/"},
      {"", "/"},
      {"/?x=1", "/"},
      {"?x=1", "/"},
      {"/Photos", "/Photos"},
      {"/Photos/", "/Photos", true},
      {"/Photos/2021/a.jpg?size=2", "/Photos/2021/a.jpg"},
      {"/Docs?x=/Photos", "/Docs"},
      {"/%50hotos", "/Photos"},
      {"/%C3%89crits/a", "/Écrits/a"},
      {"/Écrits/a", "/Écrits/a"},
      {"/a%20b", "/a b"},
      // An empty first segment is kept in view: no name stands there.
      {"//", "/", true, true},
      {"//Photos", "/Photos", false, true},
      {"///x", "/x", false, true},
      {"/Docs//a", "/Docs/a"},
      {"/x/../Docs/a", "/Docs/a"},
      // Unicode white space around the path is none of it; inside it stays.
      {" \t/Docs/a b \r\n", "/Docs/a b"},
      {"\u3000/Docs\u2003", "/Docs"},
      {"/Docs/a ?q", "/Docs/a"},
      {"/Docs\u200b", "/Docs\u200b"},  // a zero-width space is no white space
      // Absolute form: the path of the URI, whatever its authority.
      {"http://device/Docs/a", "/Docs/a"},
      {"HTTPS://elsewhere:8443/Docs/?q", "/Docs", true},
      {"http://device", "/"},
      {"http://device?x", "/"},
      {"*", "/", false, false, true},
      // Refused.
      {"Photos", nullptr},
      {"/a#frag", nullptr},
      {"/a?q#frag", nullptr},
      {"/%C3%89crits%", nullptr},
      {"/ab%4", nullptr},
      {"/%4g", nullptr},
      {"/a%2Fb/c", nullptr},
      {"/a%00", nullptr},
      {"/\xff\xfe", nullptr},
      {"/..", nullptr},
      {"http://", nullptr},
      {"ftp://device/a", nullptr},
      {"**", nullptr},
  };
  for (const auto& c : cases) {
    auto t = parse_request_target(c.target);
    if (!c.path) {
      EXPECT_FALSE(t) << c.target << " gave " << (t ? t->url.path.str() : "");
      if (!t) {
        EXPECT_EQ(t.error().kind(), ErrorKind::InvalidInput) << c.target;
      }
      continue;
    }
    ASSERT_TRUE(t) << c.target << ": " << t.error().to_string();
    EXPECT_EQ(t->url.path.str(), c.path) << c.target;
    EXPECT_EQ(t->url.trailing_slash, c.trailing_slash) << c.target;
    EXPECT_EQ(t->url.empty_first_segment, c.empty_first_segment) << c.target;
    EXPECT_EQ(t->asterisk, c.asterisk) << c.target;
  }
}

http::Request request_to(std::string scheme, std::string authority, std::string host = {}) {
  http::Request req;
  req.method = "COPY";
  req.scheme = std::move(scheme);
  req.authority = std::move(authority);
  if (!host.empty()) req.headers.add("Host", host);
  return req;
}

TEST(UrlRef, OnlyThisServersUrlsNameAPathHere) {
  struct Case {
    std::string_view url;
    const char* path;  // nullptr: none, for `problem`
    UrlProblem problem = UrlProblem::Bad;
  } cases[] = {
      {"/Docs/a.txt", "/Docs/a.txt"},
      {"http://device/Docs/a.txt", "/Docs/a.txt"},
      {"HTTP://DEVICE/%C3%89crits/", "/Écrits"},
      {"https://device/Docs?x", "/Docs"},
      {"http://device", "/"},
      // The scheme's default port, written, left out or left empty, is
      // the same server; another port is another one.
      {"http://device:80/Docs/a.txt", "/Docs/a.txt"},
      {"http://device:/Docs/a.txt", "/Docs/a.txt"},
      {"https://Device:443/Docs/a.txt", "/Docs/a.txt"},
      {"http://device:443/Docs/a.txt", nullptr, UrlProblem::OtherHost},
      {"http://device:8080/Docs/a.txt", nullptr, UrlProblem::OtherHost},
      {"http://other/Docs/a.txt", nullptr, UrlProblem::OtherHost},
      {"http://device.evil/Docs", nullptr, UrlProblem::OtherHost},
      {"http://devic/Docs", nullptr, UrlProblem::OtherHost},
      // No URL of this server's paths.
      {"Docs/a.txt", nullptr},
      {"", nullptr},
      {"/Docs/a#b", nullptr},
      {"/Docs/%zz", nullptr},
      {"/..", nullptr},
      {"ftp://device/Docs", nullptr},
  };
  auto req = request_to("http", "device");
  for (const auto& c : cases) {
    auto ref = parse_url_ref(c.url, req);
    if (c.path) {
      ASSERT_TRUE(ref.url) << c.url;
      EXPECT_EQ(ref.url->path.str(), c.path) << c.url;
    } else {
      EXPECT_FALSE(ref.url) << c.url << " gave " << (ref.url ? ref.url->path.str() : "");
      EXPECT_EQ(ref.problem, c.problem) << c.url;
    }
  }
}

TEST(UrlRef, TheRequestsOwnAuthorityComesFromItsSchemeAndHost) {
  struct Case {
    http::Request request;
    std::string_view url;
    bool here;
  } cases[] = {
      // Over https the default port is 443.
      {request_to("https", "device:443"), "https://device/a", true},
      {request_to("https", "device"), "http://device:443/a", false},
      {request_to("https", "device"), "http://device/a", true},
      {request_to("http", "device:80"), "http://device/a", true},
      // Without :authority, the Host field says who we are.
      {request_to("http", "", "Device:80"), "http://device/a", true},
      {request_to("http", "", "device"), "http://other/a", false},
      // With neither, every URL could be ours.
      {request_to("", ""), "http://anything:1/a", true},
  };
  for (auto& c : cases) {
    auto ref = parse_url_ref(c.url, c.request);
    EXPECT_EQ(ref.url.has_value(), c.here)
        << c.url << " from " << c.request.scheme << "://" << c.request.authority;
    if (!c.here) {
      EXPECT_EQ(ref.problem, UrlProblem::OtherHost) << c.url;
    }
  }
}

TEST(ParsedRequest, TheDestinationOfACopyOrMoveOnly) {
  for (std::string method : {"COPY", "MOVE", "PUT", "LOCK"}) {
    auto req = request_to("http", "device");
    req.method = method;
    req.target = "/Docs/a";
    req.headers.add("Destination", "http://device/Files/b");
    auto parsed = parse_request(req);
    ASSERT_TRUE(parsed) << method;
    EXPECT_EQ(parsed->target.url.path.str(), "/Docs/a");
    bool moves = method == "COPY" || method == "MOVE";
    ASSERT_EQ(parsed->destination.has_value(), moves) << method;
    if (moves) {
      ASSERT_TRUE(parsed->destination->url);
      EXPECT_EQ(parsed->destination->url->path.str(), "/Files/b");
    }
  }
  auto without = request_to("http", "device");
  without.target = "/Docs/a";
  EXPECT_FALSE(parse_request(without)->destination);
  // A Destination that names nothing here is still the handler's to answer.
  without.headers.add("Destination", "http://elsewhere/b");
  auto elsewhere = parse_request(without);
  ASSERT_TRUE(elsewhere && elsewhere->destination);
  EXPECT_EQ(elsewhere->destination->problem, UrlProblem::OtherHost);
  // Only the target refuses the request.
  without.target = "/a%";
  EXPECT_FALSE(parse_request(without));
}

}  // namespace
}  // namespace tarn::dav
