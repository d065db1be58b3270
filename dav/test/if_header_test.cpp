/*
 * Feeds If header text to parse_if_header and checks the lists it yields, then a set of malformed
 * headers it must refuse.
 */
#include "if_header.hpp"

#include <gtest/gtest.h>

namespace tarn::dav {
namespace {

TEST(IfHeader, ParsesTaggedAndUntaggedLists) {
  auto lists = parse_if_header(
      R"(<http://h/a> (<urn:uuid:1> ["e1"]) (Not <DAV:no-lock>) <http://h/b> ([W/"w"]))");
  ASSERT_TRUE(lists.ok());
  ASSERT_EQ(lists->size(), 3u);
  EXPECT_EQ(*(*lists)[0].tag, "http://h/a");
  ASSERT_EQ((*lists)[0].conditions.size(), 2u);
  EXPECT_EQ((*lists)[0].conditions[0].value, "urn:uuid:1");
  EXPECT_FALSE((*lists)[0].conditions[0].is_etag);
  EXPECT_TRUE((*lists)[0].conditions[1].is_etag);
  EXPECT_EQ((*lists)[0].conditions[1].value, "\"e1\"");
  // No tag stands directly before the second list; it keeps the one given earlier, until the next
  // tag replaces it.
  EXPECT_EQ(*(*lists)[1].tag, "http://h/a");
  EXPECT_TRUE((*lists)[1].conditions[0].negated);
  EXPECT_EQ(*(*lists)[2].tag, "http://h/b");
  EXPECT_EQ((*lists)[2].conditions[0].value, "W/\"w\"");

  auto untagged = parse_if_header("(<a>) (Not [\"x\"] <b>)");
  ASSERT_TRUE(untagged.ok());
  // With no tag ahead of the list, the optional stays empty.
  EXPECT_FALSE((*untagged)[0].tag);
  EXPECT_EQ((*untagged)[1].conditions.size(), 2u);
}

TEST(IfHeader, RefusesMalformedHeaders) {
  // A tag after an untagged list spoils the whole header.
  for (const char* bad : {"", "   ", "()", "(", "(<a>", "(<a> [x)", "<a>", "x (<a>)",
                          "(<a>) <http://t> (<b>)", "(Nat <a>)", "(<>)", "([])"}) {
    EXPECT_FALSE(parse_if_header(bad).ok()) << bad;
  }
}

}  // namespace
}  // namespace tarn::dav
