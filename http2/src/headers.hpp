// Header lists for nghttp2_submit_*: the names and values stay owned by the
// caller's message while nghttp2 copies them.
#pragma once

#include "tarn/base/http.hpp"

#include <nghttp2/nghttp2.h>

#include <string_view>
#include <vector>

namespace tarn::http2::detail {

class NvList {
 public:
  void add(std::string_view name, std::string_view value);
  // Adds the message's own headers, leaving out those HTTP/2 forbids
  // (RFC 9113 section 8.2.2) and those the caller sets itself.
  void add_headers(const http::Headers& headers);
  const nghttp2_nv* data() const { return nv_.data(); }
  std::size_t size() const { return nv_.size(); }

 private:
  std::vector<nghttp2_nv> nv_;
};

}  // namespace tarn::http2::detail
