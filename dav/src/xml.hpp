// XML request bodies: parsed with expat into a small tree, namespace-aware,
// with no document type declarations (so no entities beyond the five
// predefined ones and nothing external), a depth limit and an element
// limit. Plus escaping and the re-serialisation of dead property values.
#pragma once

#include "tarn/base/result.hpp"

#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tarn::dav {

inline constexpr std::string_view kDavNs = "DAV:";

struct XmlAttr {
  std::string ns;
  std::string name;
  std::string value;
};

struct XmlElement;
using XmlChild = std::variant<std::unique_ptr<XmlElement>, std::string>;

struct XmlElement {
  std::string ns;
  std::string name;
  std::vector<XmlAttr> attrs;
  std::vector<XmlChild> children;

  bool is(std::string_view ns_, std::string_view name_) const { return ns == ns_ && name == name_; }
  // The child elements, in order.
  std::vector<const XmlElement*> elements() const;
  // The first child element with that name.
  const XmlElement* child(std::string_view ns_, std::string_view name_) const;
  // The text directly inside, concatenated.
  std::string text() const;
};

struct XmlLimits {
  std::size_t max_depth = 64;
  std::size_t max_elements = 20000;
};

// Parses a whole document. Errors (InvalidData) carry expat's message.
Result<XmlElement> parse_xml(std::string_view doc, XmlLimits limits = {});

// Escapes text for an element's content or an attribute value.
void xml_escape_into(std::string& out, std::string_view text);
std::string xml_escape(std::string_view text);

// The content of `e` as XML that declares every namespace it uses, written
// for a place where the default namespace is e.ns.
std::string inner_xml(const XmlElement& e);
// `e` itself, for a place where the default namespace is `default_ns`.
void outer_xml_into(std::string& out, const XmlElement& e, std::string_view default_ns);

}  // namespace tarn::dav
