// What the URLs of a request name: its target, its Destination and the
// resource tags of its If header, each parsed here and nowhere else. The
// daemon's router picks a mount by the parse and hands it to the mount's
// handler, which takes its own tree's part of the paths; neither reads the
// text again.
#pragma once

#include "tarn/base/http.hpp"
#include "tarn/base/result.hpp"
#include "tarn/dav/path.hpp"

#include <optional>
#include <string_view>

namespace tarn::dav {

// A path that a request names, parsed: decoded and clean.
struct UrlPath {
  DavPath path;
  // Its text ended in "/" (a collection named as one).
  bool trailing_slash = false;
  // Its text began with an empty segment ("//a"), which the clean path
  // leaves out: no name stands at its front.
  bool empty_first_segment = false;
};

// A request target (RFC 9112 section 3.2), parsed.
struct RequestTarget {
  // "/" for the root, for a target without a path and for "*".
  UrlPath url;
  // "*": the server as a whole, which only OPTIONS asks about.
  bool asterisk = false;
};

// Parses a request target: a path ("/a/b?q"; the query is not part of
// it), an absolute URI ("http://host/a/b"; its authority is the request's
// own), or "*". Unicode white space around it is left out. Refused
// (InvalidInput): a fragment ("#", which no client sends), anything that
// is no path, and what DavPath::from_url refuses.
Result<RequestTarget> parse_request_target(std::string_view target);

// Whether an absolute URI with this scheme and authority names the server
// that `request` came to: the same host in any case, and the same port, the
// scheme's default one written or left out ("device", "device:80" and
// "DEVICE" are one server for http). A request that says nothing of its
// own authority (no :authority, no Host) cannot tell one server from
// another, and takes every URI for its own.
bool names_this_server(std::string_view scheme, std::string_view authority,
                       const http::Request& request);

// Why a URL in a request header names no path of this server.
enum class UrlProblem {
  Bad,        // neither an absolute URI nor an absolute path, or no clean path
  OtherHost,  // an absolute URI of another server
};

// A Destination, or a resource tag of an If header (RFC 4918 sections 10.3
// and 10.4): its path, or why there is none.
struct UrlRef {
  std::optional<UrlPath> url;
  UrlProblem problem = UrlProblem::Bad;
};

// Parses such a URL: an absolute URI that names this server
// (names_this_server) or an absolute path, read as a target's path is.
UrlRef parse_url_ref(std::string_view url, const http::Request& request);

// A request's paths, parsed once: what a handler serves it by.
struct ParsedRequest {
  RequestTarget target;
  // A COPY's or MOVE's Destination; nothing for other methods or without
  // the header.
  std::optional<UrlRef> destination;
};

// Parses the target and, for COPY and MOVE, the Destination. Refused when
// the target is (parse_request_target); a Destination that names no path
// here is the handler's to answer.
Result<ParsedRequest> parse_request(const http::Request& request);

}  // namespace tarn::dav
