// Error answers as a browser should see them.
//
// WebDAV clients and scripts read an error's status and its short plain
// text ("404 Not Found", "403 Forbidden: the camera roll takes only
// pictures ..."). A person who followed a link in a browser gets a dead end
// from that: a bare line, no way back. So an error answer to a request that
// asks for HTML first (a browser's GET or HEAD) becomes a small page with
// the same status and text, and links to the folder above the target and
// to the root. It carries no script: the computer's gateway serves it, as
// every answer of the device but the folder index, without one.
#pragma once

#include "tarn/base/http.hpp"
#include "tarn/base/runtime.hpp"

#include <string_view>

namespace tarn::dav {

// The most of an error answer's text that goes into its page.
inline constexpr std::size_t kErrorPageText = 4096;

// Whether a request prefers a page: GET or HEAD with text/html in Accept.
bool wants_error_page(std::string_view method, std::string_view accept);

// `response` as a page when `wants_error_page` and it is an error (400 or
// above) in plain text; otherwise `response` itself. `target` is the
// request's target, whose folder the page links back to.
Task<http::Response> error_page_for(std::string_view method, std::string_view accept,
                                    std::string_view target, http::Response response);

}  // namespace tarn::dav
