#include "tarn/dav/path.hpp"

#include <gtest/gtest.h>

namespace tarn::dav {
namespace {

struct UrlCase {
  const char* url;
  const char* want;  // nullptr: refused
};

TEST(DavPath, FromUrlDecodesResolvesAndRefuses) {
  // Dot segments count after decoding, so "%2e%2e" climbs like "..", and climbing above the root
  // is refused, not clamped. An encoded slash is refused too, as it would otherwise split one name
  // in two.
  const UrlCase cases[] = {
      {"/", "/"},
      {"/a/b", "/a/b"},
      {"/a/b/", "/a/b"},
      {"//a///b", "/a/b"},
      {"/a/./b/.", "/a/b"},
      {"/a/../b", "/b"},
      {"/a/%2e%2e/b", "/b"},
      {"/with%20space", "/with space"},
      {"/caf%C3%A9", "/café"},
      {"/100%25", "/100%"},
      {"/a%3Fb%23c", "/a?b#c"},
      {"/..", nullptr},
      {"/a/../..", nullptr},
      {"/%2e%2e/etc/passwd", nullptr},
      {"/a%2fb", nullptr},
      {"/a%2Fb", nullptr},
      {"/a%00b", nullptr},
      {"/a%zzb", nullptr},
      {"/a%4", nullptr},
      {"/a%", nullptr},
      {"/%c0%ae%c0%ae/x", nullptr},  // overlong "."
      {"/%ff", nullptr},
      {"/%ed%a0%80", nullptr},  // a surrogate
      {"relative", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto p = DavPath::from_url(c.url);
    if (c.want) {
      // Has to be an ASSERT, since the next line reads the path out of the result.
      ASSERT_TRUE(p.ok()) << c.url;
      EXPECT_EQ(p->str(), c.want) << c.url;
    } else {
      EXPECT_FALSE(p.ok()) << c.url << " gave " << (p.ok() ? p->str() : "");
    }
  }
}

TEST(DavPath, UrlEscapesWhatHrefsMustNotCarry) {
  auto p = *DavPath::from_text("/a b/100%/x#y?z&w/é");
  EXPECT_EQ(p.url(), "/a%20b/100%25/x%23y%3Fz%26w/%C3%A9");
  // Escaping and parsing are inverse.
  EXPECT_EQ(DavPath::from_url(p.url())->str(), p.str());
}

TEST(DavPath, PrefixesParentsAndJoins) {
  auto mnt = *DavPath::from_text("/docs");
  auto p = *DavPath::from_text("/docs/a/b");
  EXPECT_EQ(p.strip_prefix(mnt)->str(), "/a/b");
  EXPECT_EQ(mnt.strip_prefix(mnt)->str(), "/");
  EXPECT_FALSE(DavPath::from_text("/docsx/a")->strip_prefix(mnt));
  EXPECT_FALSE(DavPath::from_text("/doc")->strip_prefix(mnt));
  EXPECT_EQ(p.strip_prefix(DavPath())->str(), "/docs/a/b");
  EXPECT_EQ(DavPath::from_text("/a/b")->under(mnt).str(), "/docs/a/b");
  EXPECT_EQ(DavPath().under(mnt).str(), "/docs");
  EXPECT_EQ(p.parent().str(), "/docs/a");
  EXPECT_EQ(DavPath().parent().str(), "/");
  EXPECT_EQ(p.name(), "b");
  EXPECT_TRUE(mnt.contains(p));
  EXPECT_FALSE(p.contains(mnt));
  EXPECT_TRUE(DavPath().contains(p));
  EXPECT_EQ(mnt.join("x")->str(), "/docs/x");
  for (std::string_view bad : {std::string_view(""), std::string_view("."), std::string_view(".."),
                               std::string_view("a/b"), std::string_view("n\0l", 3)}) {
    EXPECT_FALSE(mnt.join(bad).ok()) << bad;
  }
  EXPECT_EQ(fmt::format("{}", p), "/docs/a/b");
}

}  // namespace
}  // namespace tarn::dav
