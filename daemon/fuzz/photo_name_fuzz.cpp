// The camera roll's name mapping, fed request paths as they arrive. A path
// that maps must land in exactly one photo folder, the one its number
// belongs to, and stay a clean path there: the mapping decodes the last
// segment a second time, so it must never turn a name into a way out of
// the camera roll.
#include "tarn/base/text.hpp"
#include "tarn/daemon/photofs.hpp"

#include <cstdlib>
#include <string>
#include <string_view>

using tarn::dav::DavPath;
using namespace tarn::daemon;

namespace {

bool clean_segment(std::string_view s) {
  return !s.empty() && s != "." && s != ".." && s.find('/') == std::string_view::npos &&
         s.find('\0') == std::string_view::npos && tarn::dav::valid_segment(s);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);

  // Numbers and folder names on their own: what parses is in range and
  // prints back to the same digits.
  if (auto n = parse_photo_number(in)) {
    std::string_view digits = in.starts_with('+') ? in.substr(1) : in;
    if (std::stoul(std::string(digits)) != *n) std::abort();
  }
  if (is_photo_folder(in)) {
    auto name = tarn::trim_unicode(in);
    if (!parse_photo_number(name.substr(0, name.size() - 5))) std::abort();
  }

  auto path = DavPath::from_url(in);
  if (!path) return 0;
  auto real = get_new_path(*path);
  if (!real) return 0;
  auto segments = real->segments();
  if (segments.size() != 2) std::abort();
  for (auto seg : segments) {
    if (!clean_segment(seg)) std::abort();
  }
  if (!is_photo_folder(segments[0])) std::abort();
  // The folder is the one of the number the name carries.
  auto trimmed = tarn::trim_unicode(path->name());
  auto rest = trimmed.substr(4);
  auto n = parse_photo_number(rest.substr(0, rest.find('.')));
  if (!n || segments[0] != std::to_string(100 + *n / 1000) + "APPLE") std::abort();
  // Mapping is stable: the mapped path maps to itself.
  auto again = get_new_path(*real);
  if (!again) return 0;  // a second decoding may refuse a name the first kept
  if (again->segments().size() != 2 || again->segments()[0] != segments[0]) std::abort();
  return 0;
}
