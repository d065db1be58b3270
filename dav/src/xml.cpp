/*
 * Builds an element tree from expat's callbacks and writes such trees back out as text. parse_xml
 * hands a Builder to expat as user data; the callbacks grow the tree under the innermost open
 * element, and a refusal is stored in the Builder for parse_xml to report once parsing stops. On
 * the way out prefixes are not restored: elements redeclare the default namespace where it
 * changes.
 */
#include "xml.hpp"

#include <expat.h>
#include <fmt/format.h>

namespace tarn::dav {

namespace {

// Expat puts this between namespace URI and local name. XML 1.0 forbids the character in
// documents, so the first one found is the real boundary.
constexpr char kSep = '\x01';
constexpr std::string_view kXmlNs = "http://www.w3.org/XML/1998/namespace";

void split_name(const char* qname, std::string& ns, std::string& name) {
  std::string_view q(qname);
  auto sep = q.find(kSep);
  if (sep == std::string_view::npos) {
    // A name in no namespace arrives without a separator.
    ns.clear();
    name.assign(q);
  } else {
    ns.assign(q.substr(0, sep));
    name.assign(q.substr(sep + 1));
  }
}

struct Builder {
  XML_Parser parser = nullptr;
  XmlLimits limits;
  XmlElement root;
  bool have_root = false;
  // The open elements, outermost first. The raw pointers survive growth of a children vector
  // because each child lives in its own heap allocation.
  std::vector<XmlElement*> stack;
  std::size_t count = 0;
  std::string failure;

  void fail(std::string why) {
    // The first reason wins, since expat may deliver a few more callbacks after a stop.
    if (failure.empty()) failure = std::move(why);
    XML_StopParser(parser, XML_FALSE);
  }

  static void on_start(void* self, const XML_Char* qname, const XML_Char** atts) {
    auto* b = static_cast<Builder*>(self);
    if (++b->count > b->limits.max_elements) return b->fail("too many elements");
    // The stack holds the ancestors only, so with a limit of 64 the 64th level passes and the 65th
    // fails.
    if (b->stack.size() >= b->limits.max_depth) return b->fail("elements nested too deeply");
    XmlElement* e;
    if (b->stack.empty()) {
      e = &b->root;
      b->have_root = true;
    } else {
      auto child = std::make_unique<XmlElement>();
      e = child.get();
      b->stack.back()->children.emplace_back(std::move(child));
    }
    split_name(qname, e->ns, e->name);
    // Names and values alternate up to a null. Namespace declarations are not among them, which is
    // why the writer has to produce its own.
    for (int i = 0; atts[i]; i += 2) {
      XmlAttr a;
      split_name(atts[i], a.ns, a.name);
      a.value = atts[i + 1];
      e->attrs.push_back(std::move(a));
    }
    b->stack.push_back(e);
  }

  static void on_end(void* self, const XML_Char*) {
    auto* b = static_cast<Builder*>(self);
    // After a stop in on_start, which then pushed nothing, expat may still report the end of an
    // empty element.
    if (!b->stack.empty()) b->stack.pop_back();
  }

  static void on_text(void* self, const XML_Char* s, int len) {
    auto* b = static_cast<Builder*>(self);
    if (b->stack.empty()) return;
    auto& kids = b->stack.back()->children;
    // Expat may deliver one run of text in pieces, "a&amp;b" as "a", "&" and "b". Appending keeps
    // the run a single child.
    if (!kids.empty() && std::holds_alternative<std::string>(kids.back())) {
      std::get<std::string>(kids.back()).append(s, static_cast<std::size_t>(len));
    } else {
      kids.emplace_back(std::string(s, static_cast<std::size_t>(len)));
    }
  }

  static void on_doctype(void* self, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    static_cast<Builder*>(self)->fail("document type declarations are not accepted");
  }

  static void on_entity(void* self, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                        const XML_Char*, const XML_Char*, const XML_Char*) {
    static_cast<Builder*>(self)->fail("entity declarations are not accepted");
  }
};

}  // namespace

std::vector<const XmlElement*> XmlElement::elements() const {
  std::vector<const XmlElement*> out;
  for (const auto& c : children) {
    if (auto* e = std::get_if<std::unique_ptr<XmlElement>>(&c)) out.push_back(e->get());
  }
  return out;
}

const XmlElement* XmlElement::child(std::string_view ns_, std::string_view name_) const {
  for (const auto& c : children) {
    if (auto* e = std::get_if<std::unique_ptr<XmlElement>>(&c)) {
      if ((*e)->is(ns_, name_)) return e->get();
    }
  }
  return nullptr;
}

std::string XmlElement::text() const {
  std::string out;
  for (const auto& c : children) {
    if (auto* t = std::get_if<std::string>(&c)) out += *t;
  }
  return out;
}

Result<XmlElement> parse_xml(std::string_view doc, XmlLimits limits) {
  XML_Parser p = XML_ParserCreateNS("UTF-8", kSep);
  if (!p) return Error::custom(ErrorKind::OutOfMemory, "failed to create an XML parser");
  Builder b;
  b.parser = p;
  b.limits = limits;
  XML_SetUserData(p, &b);
  XML_SetElementHandler(p, Builder::on_start, Builder::on_end);
  XML_SetCharacterDataHandler(p, Builder::on_text);
  XML_SetStartDoctypeDeclHandler(p, Builder::on_doctype);
  XML_SetEntityDeclHandler(p, Builder::on_entity);
  XML_SetParamEntityParsing(p, XML_PARAM_ENTITY_PARSING_NEVER);
  auto status = XML_Parse(p, doc.data(), static_cast<int>(doc.size()), XML_TRUE);
  std::string error;
  // Checked before the status, because a stopped parse also returns an error, whose generic
  // message would hide the reason.
  if (!b.failure.empty()) {
    error = b.failure;
  } else if (status != XML_STATUS_OK) {
    error = fmt::format("{} at line {}", XML_ErrorString(XML_GetErrorCode(p)),
                        XML_GetCurrentLineNumber(p));
  }
  // The message was copied into error first, as the line number has to be read from a live parser.
  XML_ParserFree(p);
  if (!error.empty()) return Error::custom(ErrorKind::InvalidData, "malformed XML: " + error);
  if (!b.have_root) return Error::custom(ErrorKind::InvalidData, "malformed XML: no element");
  // The tree holds unique_ptrs and cannot be copied, and a member is not moved implicitly on
  // return.
  return std::move(b.root);
}

void xml_escape_into(std::string& out, std::string_view text) {
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      // A parser turns a literal carriage return into a newline, so only a reference survives
      // being read again.
      case '\r': out += "&#13;"; break;
      default: out.push_back(c);
    }
  }
}

std::string xml_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  xml_escape_into(out, text);
  return out;
}

void outer_xml_into(std::string& out, const XmlElement& e, std::string_view default_ns) {
  out += '<';
  out += e.name;
  // An element in no namespace inside one that has a namespace gets xmlns="", which cancels the
  // inherited default.
  if (e.ns != default_ns) {
    out += " xmlns=\"";
    xml_escape_into(out, e.ns);
    out += '"';
  }
  int prefix = 0;
  for (const auto& a : e.attrs) {
    out += ' ';
    // The xml prefix is predefined and needs no declaration.
    if (a.ns == kXmlNs) {
      out += "xml:";
    } else if (!a.ns.empty()) {
      // The default namespace does not apply to attributes, so each namespaced one gets its own
      // prefix: a0, a1 and so on, restarting for every element.
      auto p = fmt::format("a{}", prefix++);
      out += "xmlns:" + p + "=\"";
      xml_escape_into(out, a.ns);
      out += "\" " + p + ":";
    }
    out += a.name;
    out += "=\"";
    for (char c : a.value) {
      // Literal newlines and tabs in an attribute value would be read back as spaces.
      if (c == '\n') {
        out += "&#10;";
      } else if (c == '\t') {
        out += "&#9;";
      } else {
        xml_escape_into(out, std::string_view(&c, 1));
      }
    }
    out += '"';
  }
  if (e.children.empty()) {
    out += "/>";
    return;
  }
  out += '>';
  for (const auto& c : e.children) {
    if (auto* t = std::get_if<std::string>(&c)) {
      xml_escape_into(out, *t);
    } else {
      // At this point e.ns is the default in force, declared here or inherited, so children
      // sharing it need no xmlns.
      outer_xml_into(out, *std::get<std::unique_ptr<XmlElement>>(c), e.ns);
    }
  }
  out += "</";
  out += e.name;
  out += '>';
}

std::string inner_xml(const XmlElement& e) {
  // Stays empty for an element without children; the element's own tag and attributes are left
  // out.
  std::string out;
  for (const auto& c : e.children) {
    if (auto* t = std::get_if<std::string>(&c)) {
      xml_escape_into(out, *t);
    } else {
      outer_xml_into(out, *std::get<std::unique_ptr<XmlElement>>(c), e.ns);
    }
  }
  return out;
}

}  // namespace tarn::dav
