#include "tarn/dav/target.hpp"

#include "tarn/base/text.hpp"

#include <string>

namespace tarn::dav {

namespace {

// host[:port] in lower case, without the port when it is the scheme's
// default or empty (RFC 3986 section 6.2.3).
std::string normal_authority(std::string_view authority, std::string_view scheme) {
  std::string a = ascii_lowercase(authority);
  std::string_view dflt = ascii_iequals(scheme, "https") ? ":443" : ":80";
  if (a.size() > dflt.size() && a.ends_with(dflt)) {
    a.resize(a.size() - dflt.size());
  } else if (a.ends_with(':')) {
    a.pop_back();
  }
  return a;
}

}  // namespace

bool names_this_server(std::string_view scheme, std::string_view authority,
                       const http::Request& request) {
  std::string_view own = request.authority;
  if (own.empty()) own = request.headers.get("host").value_or("");
  if (own.empty()) return true;
  std::string_view own_scheme = request.scheme.empty() ? std::string_view("http") : request.scheme;
  return normal_authority(authority, scheme) == normal_authority(own, own_scheme);
}

}  // namespace tarn::dav
