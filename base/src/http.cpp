/*
 * Implements the message parts that HTTP code shares: a header list, bodies held in memory, and
 * helpers for requests and responses. Header names are lowercased when added and compared without
 * regard to case, and repeated names are kept in the order they were added. Bodies are pulled
 * through read(), where a count of 0 means the end; read_to_string() loops on that until the body
 * is done or too large.
 */
#include "tarn/base/http.hpp"
#include "tarn/base/text.hpp"

#include <algorithm>
#include <cstring>

namespace tarn::http {

void Headers::add(std::string name, std::string value) {
  for (auto& c : name) c = ascii_lower(c);
  list_.push_back(Header{std::move(name), std::move(value)});
}

void Headers::set(std::string name, std::string value) {
  // Removes every header of that name, so exactly one remains afterwards. This must come before
  // name is moved from.
  remove(name);
  add(std::move(name), std::move(value));
}

void Headers::remove(std::string_view name) {
  std::erase_if(list_, [&](const Header& h) { return ascii_iequals(h.name, name); });
}

// Returns the first match. The view points into the list, so changing the headers may invalidate
// it.
std::optional<std::string_view> Headers::get(std::string_view name) const {
  for (const auto& h : list_) {
    if (ascii_iequals(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

std::vector<std::string_view> Headers::get_all(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& h : list_) {
    if (ascii_iequals(h.name, name)) out.emplace_back(h.value);
  }
  return out;
}

Task<Result<std::size_t>> StringBody::read(std::span<std::uint8_t> buf) {
  // At the end of the data n is 0, which readers take as the end of the body. An empty buf gives 0
  // as well, so callers must pass room for at least one byte.
  std::size_t n = std::min(buf.size(), data_.size() - pos_);
  std::memcpy(buf.data(), data_.data() + pos_, n);
  pos_ += n;
  co_return n;
}

std::unique_ptr<Body> empty_body() { return std::make_unique<StringBody>(std::string()); }
std::unique_ptr<Body> string_body(std::string data) {
  return std::make_unique<StringBody>(std::move(data));
}

// The body must outlive the returned task, which holds only a reference to it.
Task<Result<std::string>> read_to_string(Body& body, std::size_t limit) {
  std::string out;
  std::uint8_t buf[16384];
  for (;;) {
    auto n = co_await body.read(buf);
    if (!n) co_return std::move(n).error();
    if (*n == 0) break;
    // With a limit of 10 and 8 bytes held, a read of 2 passes and a read of 3 fails. The text
    // gathered so far is then dropped.
    if (out.size() + *n > limit) {
      co_return Error::custom(ErrorKind::FileTooLarge, "body exceeds the size limit");
    }
    out.append(reinterpret_cast<const char*>(buf), *n);
  }
  co_return out;
}

// For the target "/a?b=1" this gives "/a". The view points into target and must not outlive it.
std::string_view Request::path() const {
  std::string_view t = target;
  auto q = t.find('?');
  return q == std::string_view::npos ? t : t.substr(0, q);
}

std::string Request::uri() const {
  // Without an authority there is nothing to build an absolute form from, so the target is
  // returned as it stands.
  if (authority.empty()) return target;
  return (scheme.empty() ? std::string("http") : scheme) + "://" + authority + target;
}

Response simple_response(int status, std::string text) {
  Response r;
  r.status = status;
  // An empty text leaves the body as Response initialises it.
  if (!text.empty()) r.body = string_body(std::move(text));
  return r;
}

std::string_view reason_phrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    // An unlisted status has no phrase, so callers must cope with an empty one.
    default: return "";
  }
}

}  // namespace tarn::http
