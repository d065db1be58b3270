// Feeds arbitrary bytes to the parsers of outside input: request targets,
// Destination URLs, If headers and XML bodies. None may crash, leak or
// read out of bounds.
#include "if_header.hpp"
#include "tarn/dav/path.hpp"
#include "tarn/dav/target.hpp"
#include "xml.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto p = tarn::dav::DavPath::from_url(in)) {
    // What parses must print and re-parse to itself.
    auto again = tarn::dav::DavPath::from_url(p->url());
    if (!again || again->str() != p->str()) __builtin_trap();
  }
  if (auto t = tarn::dav::parse_request_target(in)) {
    auto again = tarn::dav::parse_request_target(t->url.path.url());
    if (!again || !(again->url.path == t->url.path)) __builtin_trap();
  }
  tarn::http::Request own;
  own.authority = "device";
  (void)tarn::dav::parse_url_ref(in, own);
  (void)tarn::dav::parse_if_header(in);
  if (auto doc = tarn::dav::parse_xml(in)) {
    auto inner = tarn::dav::inner_xml(*doc);
    (void)tarn::dav::parse_xml("<w xmlns=\"" + tarn::dav::xml_escape(doc->ns) + "\">" + inner +
                               "</w>");
  }
  return 0;
}
