#include "handler_impl.hpp"
#include "tarn/base/text.hpp"

#include <fmt/format.h>

namespace tarn::dav {

// -1 means infinity. An absent header gives `fallback`; nullopt is kept for a value that is
// present but not understood.
std::optional<int> parse_depth(DavRequest& r, int fallback) {
  if (!r.has("depth")) return fallback;
  auto d = r.header("depth");
  if (d == "0") return 0;
  if (d == "1") return 1;
  if (d == "infinity" || d == "Infinity") return -1;
  return std::nullopt;
}

Task<FsResult<std::string>> read_small_body(Ctx& c, DavRequest& r) {
  if (auto len = r.header("content-length"); !len.empty()) {
    auto n = parse_decimal<std::uint64_t>(len);
    if (!n) co_return FsError(FsErrc::Forbidden, "bad Content-Length");
    if (*n > c.max_xml_body) co_return FsError(FsErrc::TooLarge, "request body too large");
  }
  auto body = co_await http::read_to_string(*r.http.body, c.max_xml_body);
  if (!body) {
    if (body.error().kind() == ErrorKind::FileTooLarge) {
      co_return FsError(FsErrc::TooLarge, "request body too large");
    }
    co_return FsError(FsErrc::Failed,
                      "failed to read the request body: " + body.error().to_string());
  }
  co_return std::move(*body);
}

Task<XmlBody> read_xml_body(Ctx& c, DavRequest& r) {
  XmlBody out;
  auto body = co_await read_small_body(c, r);
  if (!body) {
    if (body.error().code() == FsErrc::TooLarge) {
      out.failure = status_response(413);
      out.failure->body = http::string_body(
          fmt::format("413 {}: an XML request body may carry at most {} bytes\n",
                      http::reason_phrase(413), c.max_xml_body));
    } else {
      out.failure = status_response(400);
    }
    co_return out;
  }
  bool blank = true;
  for (char ch : *body) {
    if (ch != ' ' && ch != '\t' && ch != '\r' && ch != '\n') {
      blank = false;
      break;
    }
  }
  if (blank) co_return out;
  auto doc = parse_xml(*body);
  if (!doc) {
    TARN_DEBUG(kLogTarget, "{} {}: {}", r.http.method, r.path, doc.error().to_string());
    out.failure = status_response(400);
    co_return out;
  }
  out.doc = std::move(*doc);
  co_return out;
}

InTree in_tree(const Ctx& c, const UrlRef& ref) {
  InTree out;
  if (!ref.url) {
    out.problem = ref.problem == UrlProblem::OtherHost ? RefProblem::OtherHost : RefProblem::Bad;
    return out;
  }
  out.path = ref.url->path.strip_prefix(c.prefix);
  if (!out.path) out.problem = RefProblem::OutsidePrefix;
  return out;
}

}  // namespace tarn::dav
