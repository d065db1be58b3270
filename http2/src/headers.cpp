/*
 * Fills the array that nghttp2's submit calls take; each entry only points into the strings passed
 * to add(), so a temporary would leave it dangling.
 */
#include "headers.hpp"

#include <array>

namespace tarn::http2::detail {

void NvList::add(std::string_view name, std::string_view value) {
  nghttp2_nv nv{};
  nv.name = reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data()));
  nv.namelen = name.size();
  nv.value = reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data()));
  nv.valuelen = value.size();
  nv.flags = NGHTTP2_NV_FLAG_NONE;
  nv_.push_back(nv);
}

void NvList::add_headers(const http::Headers& headers) {
  static constexpr std::array<std::string_view, 7> kDropped = {
      "connection", "keep-alive", "proxy-connection", "transfer-encoding", "upgrade", "host", "te"};
  for (const auto& h : headers) {
    // A ':' name from the message would clash with pseudo-headers such as ":status", which
    // serve_request() adds itself first.
    if (h.name.empty() || h.name[0] == ':') continue;
    bool dropped = false;
    for (auto d : kDropped) dropped = dropped || h.name == d;
    if (!dropped) add(h.name, h.value);
  }
}

}  // namespace tarn::http2::detail
