/*
 * Feeds documents to parse_xml and checks that names resolve to their namespaces, entities are
 * decoded and bad or oversized input is refused. The last test goes full circle: it parses, writes
 * the content out with inner_xml and parses that again.
 */
#include "xml.hpp"

#include <gtest/gtest.h>

namespace tarn::dav {
namespace {

TEST(Xml, ParsesNamespacesAndText) {
  auto doc = parse_xml(R"(<?xml version="1.0"?>
    <D:propfind xmlns:D="DAV:" xmlns:z="urn:z"><D:prop><z:a/><b xmlns="urn:b">t&amp;x</b></D:prop></D:propfind>)");
  ASSERT_TRUE(doc.ok()) << doc.error().to_string();
  EXPECT_TRUE(doc->is("DAV:", "propfind"));
  const auto* prop = doc->child("DAV:", "prop");
  ASSERT_TRUE(prop);
  auto kids = prop->elements();
  ASSERT_EQ(kids.size(), 2u);
  EXPECT_TRUE(kids[0]->is("urn:z", "a"));
  EXPECT_TRUE(kids[1]->is("urn:b", "b"));
  EXPECT_EQ(kids[1]->text(), "t&x");
}

TEST(Xml, RefusesWhatCouldHurt) {
  const char* cases[] = {
      // Entity expansion ("billion laughs") and external entities need a DTD.
      R"(<!DOCTYPE a [<!ENTITY x "xxxxxxxx"><!ENTITY y "&x;&x;&x;&x;">]><a>&y;</a>)",
      R"(<!DOCTYPE a [<!ENTITY x SYSTEM "file:///etc/passwd">]><a>&x;</a>)",
      R"(<!DOCTYPE a SYSTEM "http://example.invalid/a.dtd"><a/>)",
      "<a>&undefined;</a>",
      "<a><b></a>",
      "<a xmlns:p=\"\"><p:b/></a>",  // an unbound prefix
      "<p:a/>",
      "not xml",
      "<a/><b/>",
      "<a>\xff</a>",
  };
  for (const char* c : cases) EXPECT_FALSE(parse_xml(c).ok()) << c;
  // Both documents below are well formed, so only a limit can refuse them: 100 nested levels here,
  // 30000 siblings further down.
  std::string deep;
  for (int i = 0; i < 100; ++i) deep += "<a>";
  for (int i = 0; i < 100; ++i) deep += "</a>";
  EXPECT_FALSE(parse_xml(deep).ok());
  std::string wide = "<a>";
  for (int i = 0; i < 30000; ++i) wide += "<b/>";
  wide += "</a>";
  EXPECT_FALSE(parse_xml(wide).ok());
}

TEST(Xml, DeadValuesCarryTheirNamespaces) {
  auto doc = parse_xml(
      R"(<p:prop xmlns:p="urn:p" xmlns:q="urn:q"><q:child q:attr="1&#10;2" xml:lang="en">x &lt; y</q:child><plain xmlns=""/>text</p:prop>)");
  ASSERT_TRUE(doc.ok());
  // The prefix q is declared on the outer element, which inner_xml leaves out, so its output must
  // declare q itself or the second parse fails.
  std::string inner = inner_xml(*doc);
  // Re-embedded anywhere, the value parses back to the same names.
  auto again = parse_xml("<w xmlns=\"urn:p\">" + inner + "</w>");
  ASSERT_TRUE(again.ok()) << inner;
  auto kids = again->elements();
  ASSERT_EQ(kids.size(), 2u);
  EXPECT_TRUE(kids[0]->is("urn:q", "child"));
  EXPECT_EQ(kids[0]->text(), "x < y");
  ASSERT_EQ(kids[0]->attrs.size(), 2u);
  EXPECT_EQ(kids[0]->attrs[0].ns, "urn:q");
  // A raw line break in an attribute is normalised to a space, so it must have been written as a
  // character reference again.
  EXPECT_EQ(kids[0]->attrs[0].value, "1\n2");
  EXPECT_EQ(kids[0]->attrs[1].ns, "http://www.w3.org/XML/1998/namespace");
  // Without its xmlns="" this element would fall into the wrapper's urn:p.
  EXPECT_TRUE(kids[1]->is("", "plain"));
  EXPECT_EQ(again->text(), "text");
}

}  // namespace
}  // namespace tarn::dav
