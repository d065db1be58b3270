// The path of a resource inside the tree a WebDAV handler serves.
//
// A `DavPath` is always clean: it starts with "/", its segments are valid
// UTF-8, none is empty, ".", ".." or holds a "/" or NUL, and there is no
// trailing slash (the root is "/"). File systems receive only such paths,
// so joining one to a folder can never leave that folder.
#pragma once

#include "tarn/base/result.hpp"

#include <fmt/format.h>

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace tarn::dav {

class DavPath {
 public:
  // The root, "/".
  DavPath() : text_("/") {}

  // Parses the path of a request target (no query): percent escapes are
  // decoded and "." and ".." segments resolved. Refused (InvalidInput): an
  // escape that is not two hex digits, an encoded "/" or NUL, a segment that
  // is not UTF-8, a ".." above the root, a path not starting with "/".
  static Result<DavPath> from_url(std::string_view url_path);

  // A path from one already-decoded text such as "/a/b" (tests, file
  // systems that build paths). The same checks as from_url, without
  // percent-decoding.
  static Result<DavPath> from_text(std::string_view text);

  // The decoded text, "/" or "/a/b".
  const std::string& str() const { return text_; }
  bool is_root() const { return text_.size() == 1; }
  // The last segment; empty for the root.
  std::string_view name() const;
  // The parent; the root is its own parent.
  DavPath parent() const;
  // The child `name`; refused when `name` is not a valid single segment.
  Result<DavPath> join(std::string_view name) const;
  std::vector<std::string_view> segments() const;
  // True when `other` is this path or lies below it.
  bool contains(const DavPath& other) const;
  // Removes `prefix` from the front (segment-wise); nothing when this path
  // does not lie at or below `prefix`.
  std::optional<DavPath> strip_prefix(const DavPath& prefix) const;
  // This path below `base`: base + this.
  DavPath under(const DavPath& base) const;

  // The percent-encoded form for a URL or an href. Everything but the
  // unreserved characters, "/" and a few safe sub-delimiters is escaped, so
  // "%", "#", "?", "&" and spaces never appear raw.
  std::string url() const;

  friend bool operator==(const DavPath& a, const DavPath& b) { return a.text_ == b.text_; }
  friend auto operator<=>(const DavPath& a, const DavPath& b) { return a.text_ <=> b.text_; }

 private:
  explicit DavPath(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// Percent-encodes one segment or path (keeps "/").
std::string url_encode(std::string_view text);
// Whether `segment` could be one segment of a DavPath.
bool valid_segment(std::string_view segment);

std::ostream& operator<<(std::ostream& os, const DavPath& path);

}  // namespace tarn::dav

template <>
struct fmt::formatter<tarn::dav::DavPath> : fmt::formatter<std::string_view> {
  auto format(const tarn::dav::DavPath& p, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(p.str(), ctx);
  }
};
