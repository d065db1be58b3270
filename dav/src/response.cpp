#include "handler_impl.hpp"

#include <fmt/format.h>

namespace tarn::dav {

std::string status_line(int status) {
  return fmt::format("HTTP/1.1 {} {}", status, http::reason_phrase(status));
}

http::Response status_response(int status, std::string_view reason) {
  http::Response r;
  r.status = status;
  if (status >= 400) {
    r.headers.set("Content-Type", "text/plain; charset=utf-8");
    r.body = http::string_body(
        reason.empty() ? fmt::format("{} {}\n", status, http::reason_phrase(status))
                       : fmt::format("{} {}: {}\n", status, http::reason_phrase(status), reason));
  } else {
    r.headers.set("Content-Length", "0");
  }
  return r;
}

http::Response error_response(const FsError& error, std::string_view what, const DavPath& path) {
  int status = error.status();
  // Server-side failures are logged as warnings, the rest at debug level. The log gets the full
  // error text, the client only its reason().
  if (status >= 500) {
    TARN_WARN(kLogTarget, "{} {}: {}", what, path, error.to_string());
  } else {
    TARN_DEBUG(kLogTarget, "{} {}: {}", what, path, error.to_string());
  }
  return status_response(status, error.reason());
}

http::Response xml_response(int status, std::string body) {
  http::Response r;
  r.status = status;
  r.headers.set("Content-Type", "application/xml; charset=utf-8");
  r.body = http::string_body(std::move(body));
  return r;
}

// `element` is a local name in DAV: and `inner` is finished XML; both go in unescaped, so callers
// must escape any text in them.
http::Response precondition_response(int status, std::string_view element, std::string_view inner) {
  std::string body = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<D:error xmlns:D=\"DAV:\"><D:";
  body += element;
  if (inner.empty()) {
    body += "/>";
  } else {
    body += '>';
    body += inner;
    body += "</D:";
    body += element;
    body += '>';
  }
  body += "</D:error>\n";
  return xml_response(status, std::move(body));
}

std::string multistatus_of(const TreeFailures& entries) {
  std::string out = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<D:multistatus xmlns:D=\"DAV:\">";
  for (const auto& e : entries) {
    out += "<D:response><D:href>";
    // Paths and reasons may hold characters such as '&', which would break the document.
    xml_escape_into(out, e.href);
    out += "</D:href><D:status>";
    out += status_line(e.status);
    out += "</D:status>";
    if (!e.reason.empty()) {
      out += "<D:responsedescription>";
      xml_escape_into(out, e.reason);
      out += "</D:responsedescription>";
    }
    out += "</D:response>";
  }
  out += "</D:multistatus>\n";
  return out;
}

}  // namespace tarn::dav
