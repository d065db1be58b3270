#include "tarn/dav/path.hpp"
#include "tarn/base/text.hpp"

namespace tarn::dav {

namespace {

Error bad_path(std::string_view why) {
  return Error::custom(ErrorKind::InvalidInput, std::string(why));
}

// Splits on "/", resolves "." and "..", checks each segment. `decode`
// selects percent-decoding of each segment.
Result<std::string> clean(std::string_view raw, bool decode) {
  if (raw.empty() || raw.front() != '/') return bad_path("path does not start with '/'");
  std::vector<std::string> out;
  std::size_t pos = 1;
  // `<=` allows one last empty piece after a trailing slash, which is skipped below: "/a/" yields
  // "a", then "", and the result is "/a".
  while (pos <= raw.size()) {
    auto slash = raw.find('/', pos);
    if (slash == std::string_view::npos) slash = raw.size();
    std::string_view piece = raw.substr(pos, slash - pos);
    pos = slash + 1;
    std::string seg;
    if (decode) {
      seg.reserve(piece.size());
      for (std::size_t i = 0; i < piece.size(); ++i) {
        char c = piece[i];
        if (c == '%') {
          // Both hex digits must lie inside the piece: "%4" has size 2 and fails at i = 0, "%41"
          // has size 3 and passes.
          if (i + 2 >= piece.size()) return bad_path("truncated percent escape");
          int hi = hex_digit(piece[i + 1]);
          int lo = hex_digit(piece[i + 2]);
          if (hi < 0 || lo < 0) return bad_path("invalid percent escape");
          char d = static_cast<char>(hi * 16 + lo);
          // Once the segments are joined again a decoded slash would look like a separator, so
          // "/a%2Fb" is refused and not turned into two segments.
          if (d == '/') return bad_path("encoded '/' in a path segment");
          seg.push_back(d);
          i += 2;
        } else {
          seg.push_back(c);
        }
      }
    } else {
      seg.assign(piece);
    }
    // These tests see the decoded segment, so "%2e%2e" climbs just as ".." does and "%00" is
    // caught here.
    if (seg.find('\0') != std::string::npos) return bad_path("NUL in a path segment");
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // Climbing above the root is an error, not clamped to it: "/a/../.." removes "a" and then
      // finds nothing to remove.
      if (out.empty()) return bad_path("'..' above the root");
      out.pop_back();
      continue;
    }
    if (!is_valid_utf8(seg)) return bad_path("path segment is not UTF-8");
    out.push_back(std::move(seg));
  }
  std::string text;
  for (const auto& s : out) {
    text.push_back('/');
    text += s;
  }
  if (text.empty()) text = "/";
  return text;
}

}  // namespace

bool valid_segment(std::string_view s) {
  return !s.empty() && s != "." && s != ".." && s.find('/') == std::string_view::npos &&
         s.find('\0') == std::string_view::npos && is_valid_utf8(s);
}

Result<DavPath> DavPath::from_url(std::string_view url_path) {
  TARN_TRY(auto text, clean(url_path, true));
  return DavPath(std::move(text));
}

Result<DavPath> DavPath::from_text(std::string_view text) {
  TARN_TRY(auto t, clean(text, false));
  return DavPath(std::move(t));
}

std::string_view DavPath::name() const {
  if (is_root()) return {};
  return std::string_view(text_).substr(text_.rfind('/') + 1);
}

DavPath DavPath::parent() const {
  if (is_root()) return *this;
  auto slash = text_.rfind('/');
  // A slash at 0 means a child of the root, such as "/a"; cutting there would leave an empty text,
  // which is no valid path.
  return slash == 0 ? DavPath() : DavPath(text_.substr(0, slash));
}

// The name is taken literally, with no percent-decoding, and must be a single segment. The root is
// handled apart because appending to "/" would give "//name".
Result<DavPath> DavPath::join(std::string_view name) const {
  if (!valid_segment(name)) return bad_path("invalid path segment");
  return DavPath(is_root() ? "/" + std::string(name) : text_ + "/" + std::string(name));
}

std::vector<std::string_view> DavPath::segments() const {
  std::vector<std::string_view> out;
  std::string_view t = text_;
  std::size_t pos = 1;
  while (pos < t.size()) {
    auto slash = t.find('/', pos);
    if (slash == std::string_view::npos) slash = t.size();
    out.push_back(t.substr(pos, slash - pos));
    pos = slash + 1;
  }
  return out;
}

// A path contains itself. The test for a slash right after the common part keeps "/a" from
// containing "/ab".
bool DavPath::contains(const DavPath& other) const {
  if (is_root()) return true;
  const auto& o = other.text_;
  return o.size() >= text_.size() && o.compare(0, text_.size(), text_) == 0 &&
         (o.size() == text_.size() || o[text_.size()] == '/');
}

std::optional<DavPath> DavPath::strip_prefix(const DavPath& prefix) const {
  if (!prefix.contains(*this)) return std::nullopt;
  if (prefix.is_root()) return *this;
  if (text_.size() == prefix.text_.size()) return DavPath();
  // contains() has shown that a slash follows the prefix, so the rest is again a full path:
  // "/dav/x" without "/dav" is "/x".
  return DavPath(text_.substr(prefix.text_.size()));
}

// The inverse of strip_prefix(); the root is skipped on either side so that no double or trailing
// slash appears.
DavPath DavPath::under(const DavPath& base) const {
  if (base.is_root()) return *this;
  if (is_root()) return base;
  return DavPath(base.text_ + text_);
}

std::string url_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() + 8);
  for (unsigned char c : text) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '.' || c == '_' || c == '~' || c == '/' || c == '!' || c == '$' ||
                c == '\'' || c == '(' || c == ')' || c == '*' || c == '+' || c == ',' || c == ';' ||
                c == '=' || c == ':' || c == '@';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string DavPath::url() const { return url_encode(text_); }

std::ostream& operator<<(std::ostream& os, const DavPath& path) { return os << path.str(); }

}  // namespace tarn::dav
