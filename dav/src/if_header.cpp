#include "if_header.hpp"

namespace tarn::dav {

namespace {

Error malformed(std::string_view why) {
  return Error::custom(ErrorKind::InvalidInput, "malformed If header: " + std::string(why));
}

struct Lexer {
  std::string_view s;
  std::size_t pos = 0;

  void skip_ws() {
    while (pos < s.size() && (s[pos] == ' ' || s[pos] == '\t' || s[pos] == '\r' || s[pos] == '\n'))
      ++pos;
  }
  bool at_end() {
    skip_ws();
    return pos >= s.size();
  }
  char peek() {
    skip_ws();
    return pos < s.size() ? s[pos] : '\0';
  }
  // Text up to `close`, consuming both delimiters.
  std::optional<std::string_view> delimited(char close) {
    ++pos;
    auto end = s.find(close, pos);
    if (end == std::string_view::npos) return std::nullopt;
    auto out = s.substr(pos, end - pos);
    pos = end + 1;
    return out;
  }
};

}  // namespace

Result<std::vector<IfList>> parse_if_header(std::string_view value) {
  Lexer lx{value};
  std::vector<IfList> out;
  std::optional<std::string> tag;
  bool tagged_mode = false;
  bool any = false;
  while (!lx.at_end()) {
    char c = lx.peek();
    if (c == '<') {
      if (any && !tagged_mode) return malformed("resource tag after untagged list");
      auto t = lx.delimited('>');
      if (!t || t->empty()) return malformed("unterminated resource tag");
      // The tag stays in force for the lists that follow until another replaces it: </a> (<urn:x>)
      // (Not <urn:y>) gives two lists, both tagged "/a".
      tag = std::string(*t);
      tagged_mode = true;
      if (lx.peek() != '(') return malformed("resource tag without a list");
      continue;
    }
    if (c != '(') return malformed("expected '('");
    if (tagged_mode && !tag) return malformed("untagged list after tagged list");
    ++lx.pos;
    IfList list;
    list.tag = tag;
    for (;;) {
      char d = lx.peek();
      if (d == ')') {
        ++lx.pos;
        break;
      }
      IfCondition cond;
      if (lx.s.substr(lx.pos, 3) == "Not" || lx.s.substr(lx.pos, 3) == "not") {
        cond.negated = true;
        lx.pos += 3;
        // Looks again past "Not" and any white space; a second "Not" is then refused as neither
        // token kind.
        d = lx.peek();
      }
      if (d == '<') {
        auto t = lx.delimited('>');
        if (!t || t->empty()) return malformed("unterminated state token");
        cond.value = std::string(*t);
      } else if (d == '[') {
        auto t = lx.delimited(']');
        if (!t || t->empty()) return malformed("unterminated entity tag");
        cond.is_etag = true;
        cond.value = std::string(*t);
      } else {
        return malformed("expected a state token or an entity tag");
      }
      list.conditions.push_back(std::move(cond));
    }
    if (list.conditions.empty()) return malformed("empty list");
    out.push_back(std::move(list));
    any = true;
  }
  if (out.empty()) return malformed("no list");
  return out;
}

}  // namespace tarn::dav
