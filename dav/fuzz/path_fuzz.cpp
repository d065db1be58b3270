// The request path as the handler sees it: a mount prefix and a request
// target, both parsed from outside text (the target as the router and the
// handler read it, parse_request_target), the prefix then stripped. Whatever
// the bytes, a path that survives must be one a file system can join to
// its folder without leaving it: no segment empty, ".", "..", holding "/"
// or NUL, and none that is not UTF-8.
//
// The input is the prefix, a newline, then the request path (a prefix
// alone when there is no newline, with the root as the request).
#include "tarn/dav/path.hpp"
#include "tarn/dav/target.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

using tarn::dav::DavPath;

namespace {

bool safe_segment(std::string_view s) {
  return !s.empty() && s != "." && s != ".." && s.find('/') == std::string_view::npos &&
         s.find('\0') == std::string_view::npos && tarn::dav::valid_segment(s);
}

// Every property a parsed path promises, checked from its text alone.
void check_clean(const DavPath& p) {
  const auto& t = p.str();
  if (t.empty() || t.front() != '/') std::abort();
  if (t.size() > 1 && t.back() == '/') std::abort();
  if (p.is_root() != (t == "/")) std::abort();
  std::size_t joined = 0;
  for (auto seg : p.segments()) {
    if (!safe_segment(seg)) std::abort();
    joined += 1 + seg.size();
  }
  if (!p.is_root() && joined != t.size()) std::abort();
  // The text parses to itself, and so does the encoded form.
  auto again = DavPath::from_text(t);
  if (!again || !(*again == p)) std::abort();
  auto encoded = DavPath::from_url(p.url());
  if (!encoded || !(*encoded == p)) std::abort();
  // Only escapes carry these bytes: a raw one would end or split the URL.
  if (p.url().find_first_of(std::string_view("#?& \0", 5)) != std::string::npos) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto newline = in.find('\n');
  std::string_view prefix_text = in.substr(0, newline);
  std::string_view request_text = newline == std::string_view::npos ? "/" : in.substr(newline + 1);

  auto prefix = DavPath::from_url(prefix_text);
  auto target = tarn::dav::parse_request_target(request_text);
  std::optional<DavPath> full;
  if (target) full = target->url.path;
  if (full) check_clean(*full);
  if (!prefix) return 0;
  check_clean(*prefix);
  if (!full) return 0;

  auto inside = full->strip_prefix(*prefix);
  if (prefix->contains(*full) != inside.has_value()) std::abort();
  if (!inside) return 0;
  check_clean(*inside);
  // Putting the prefix back gives the request's path.
  if (!(inside->under(*prefix) == *full)) std::abort();
  // Every segment joins as a child, and the joins rebuild the path.
  DavPath rebuilt;
  for (auto seg : inside->segments()) {
    auto next = rebuilt.join(seg);
    if (!next) std::abort();
    rebuilt = *next;
  }
  if (!(rebuilt == *inside)) std::abort();
  if (!inside->is_root() && !(inside->parent().join(inside->name()).value() == *inside))
    std::abort();
  return 0;
}
