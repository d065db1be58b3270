#include "tarn/dav/target.hpp"

#include "tarn/base/text.hpp"

#include <string>

namespace tarn::dav {

namespace {

Error bad_target(std::string_view why) {
  return Error::custom(ErrorKind::InvalidInput, std::string(why));
}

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

// An absolute URI of http or https split into its scheme, its authority
// and the rest (the path and what follows it, "" when it has none).
struct AbsoluteUri {
  std::string_view scheme;
  std::string_view authority;
  std::string_view rest;
};

std::optional<AbsoluteUri> split_absolute(std::string_view text) {
  for (std::string_view scheme : {"http", "https"}) {
    if (text.size() <= scheme.size() + 3) continue;
    if (!ascii_iequals(text.substr(0, scheme.size()), scheme) ||
        text.substr(scheme.size(), 3) != "://") {
      continue;
    }
    std::string_view after = text.substr(scheme.size() + 3);
    auto end = std::min(after.find_first_of("/?#"), after.size());
    return AbsoluteUri{text.substr(0, scheme.size()), after.substr(0, end), after.substr(end)};
  }
  return std::nullopt;
}

// The path of a target or a URL, the scheme and authority gone: the query
// left out, Unicode white space around what stays trimmed, then decoded
// and cleaned. An empty path is the root when `empty_is_root`.
Result<UrlPath> parse_path(std::string_view text, bool empty_is_root) {
  std::string_view raw = trim_unicode(text.substr(0, text.find('?')));
  if (raw.empty() && empty_is_root) raw = "/";
  if (!raw.starts_with('/')) return bad_target("the path does not start with '/'");
  TARN_TRY(auto path, DavPath::from_url(raw));
  return UrlPath{std::move(path), raw.size() > 1 && raw.back() == '/', raw.starts_with("//")};
}

}  // namespace

Result<RequestTarget> parse_request_target(std::string_view target) {
  if (target.find('#') != std::string_view::npos) return bad_target("a fragment in the target");
  std::string_view text = trim_unicode(target);
  if (text == "*") return RequestTarget{UrlPath{}, true};
  if (auto uri = split_absolute(text)) text = uri->rest;
  TARN_TRY(auto url, parse_path(text, true));
  return RequestTarget{std::move(url), false};
}

bool names_this_server(std::string_view scheme, std::string_view authority,
                       const http::Request& request) {
  std::string_view own = request.authority;
  if (own.empty()) own = request.headers.get("host").value_or("");
  if (own.empty()) return true;
  std::string_view own_scheme = request.scheme.empty() ? std::string_view("http") : request.scheme;
  return normal_authority(authority, scheme) == normal_authority(own, own_scheme);
}

UrlRef parse_url_ref(std::string_view url, const http::Request& request) {
  UrlRef out;
  if (url.find('#') != std::string_view::npos) return out;
  std::string_view text = url;
  bool absolute = false;
  if (auto uri = split_absolute(url)) {
    if (!names_this_server(uri->scheme, uri->authority, request)) {
      out.problem = UrlProblem::OtherHost;
      return out;
    }
    text = uri->rest;
    absolute = true;
  }
  // "http://device" names the root; an empty relative reference names
  // nothing a header could mean.
  auto path = parse_path(text, absolute);
  if (path) out.url = std::move(*path);
  return out;
}

Result<ParsedRequest> parse_request(const http::Request& request) {
  TARN_TRY(auto target, parse_request_target(request.target));
  ParsedRequest out{std::move(target), std::nullopt};
  if (request.method == "COPY" || request.method == "MOVE") {
    auto dest = request.headers.get("destination");
    if (dest) out.destination = parse_url_ref(*dest, request);
  }
  return out;
}

}  // namespace tarn::dav
