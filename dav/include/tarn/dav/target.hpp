// What the URLs of a request name: its target, its Destination and the
// resource tags of its If header.
#pragma once

#include "tarn/base/http.hpp"

#include <string_view>

namespace tarn::dav {

// Whether an absolute URI with this scheme and authority names the server
// that `request` came to: the same host in any case, and the same port, the
// scheme's default one written or left out ("device", "device:80" and
// "DEVICE" are one server for http). A request that says nothing of its
// own authority (no :authority, no Host) cannot tell one server from
// another, and takes every URI for its own.
bool names_this_server(std::string_view scheme, std::string_view authority,
                       const http::Request& request);

}  // namespace tarn::dav
