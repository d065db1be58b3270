#include "tarn/client/remote.hpp"

#include "tarn/base/text.hpp"

#include <expat.h>
#include <fmt/chrono.h>
#include <fmt/format.h>

#include <array>
#include <ctime>
#include <vector>

namespace tarn::client {

namespace {

class HttpStatusCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "http status"; }
  std::string message(int status) const override {
    return fmt::format("{} {}", status, http::reason_phrase(status));
  }
};

constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

ErrorKind kind_of_status(int status) {
  switch (status) {
    case 404:
    case 409: return ErrorKind::NotFound;  // 409: the folder to put it in is missing
    case 401:
    case 403: return ErrorKind::PermissionDenied;
    case 405:
    case 412: return ErrorKind::AlreadyExists;
    case 413:
    case 507: return ErrorKind::StorageFull;
    case 400:
    case 416: return ErrorKind::InvalidInput;
    default: return ErrorKind::Other;
  }
}

// The device's error answer as an error: its reason ("403 Forbidden: the
// camera roll takes only pictures ...") when it gave one, with the status
// beside it.
Task<Error> status_error(http::Response& response) {
  std::string text;
  if (response.body) {
    auto body = co_await http::read_to_string(*response.body, kMaxReasonBody);
    if (body) text = std::move(body).value();
  }
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
    text.pop_back();
  bool plain = response.headers.get("content-type").value_or("").starts_with("text/plain");
  if (!plain || text.empty() || text.find('\n') != std::string::npos || !is_valid_utf8(text)) {
    text = fmt::format("{} {}", response.status, http::reason_phrase(response.status));
  }
  co_return Error::msg(fmt::format("the device answered {}", text), kind_of_status(response.status))
      .with_code({response.status, http_status_category()});
}

// A PROPFIND answer (RFC 4918 section 14.16), parsed as it arrives: each
// <response> becomes an entry when it closes.
class MultistatusParser {
 public:
  explicit MultistatusParser(std::function<void(RemoteEntry)> on_entry)
      : on_entry_(std::move(on_entry)), parser_(XML_ParserCreateNS(nullptr, '|')) {
    XML_SetUserData(parser_, this);
    XML_SetElementHandler(parser_, &MultistatusParser::start, &MultistatusParser::end);
    XML_SetCharacterDataHandler(parser_, &MultistatusParser::text);
  }
  ~MultistatusParser() { XML_ParserFree(parser_); }
  MultistatusParser(const MultistatusParser&) = delete;
  MultistatusParser& operator=(const MultistatusParser&) = delete;

  Result<void> feed(std::span<const std::uint8_t> bytes, bool last) {
    if (XML_Parse(parser_, reinterpret_cast<const char*>(bytes.data()), int(bytes.size()), last) ==
        XML_STATUS_ERROR) {
      return Error::msg(fmt::format("the device's listing is not XML: {} (line {})",
                                    XML_ErrorString(XML_GetErrorCode(parser_)),
                                    XML_GetCurrentLineNumber(parser_)),
                        ErrorKind::InvalidData);
    }
    if (failure_) return *failure_;
    return ok();
  }

 private:
  static std::string_view local(const char* name) {
    std::string_view n = name;
    if (!n.starts_with("DAV:|")) return {};
    return n.substr(5);
  }
  static void start(void* self, const char* name, const char**) {
    auto& p = *static_cast<MultistatusParser*>(self);
    auto n = local(name);
    ++p.depth_;
    p.text_.clear();
    if (n == "response" && p.depth_ == 2) {
      p.in_response_ = true;
      p.href_.clear();
      p.entry_ = {};
    } else if (p.in_response_ && n == "propstat") {
      p.pending_ = {};
      p.status_ok_ = false;
    } else if (p.in_response_ && n == "collection") {
      p.pending_.is_dir = true;
    }
  }
  static void end(void* self, const char* name) {
    auto& p = *static_cast<MultistatusParser*>(self);
    auto n = local(name);
    --p.depth_;
    if (!p.in_response_) return;
    if (n == "href" && p.depth_ == 2) {
      p.href_ = p.text_;
    } else if (n == "status") {
      p.status_ok_ = p.text_.find(" 200 ") != std::string::npos;
    } else if (n == "getcontentlength") {
      p.pending_.size = parse_decimal<std::uint64_t>(trim_unicode(p.text_)).value_or(0);
    } else if (n == "getlastmodified") {
      p.pending_.modified = parse_http_date(trim_unicode(p.text_));
    } else if (n == "getetag") {
      p.pending_.etag = std::string(trim_unicode(p.text_));
    } else if (n == "propstat") {
      if (p.status_ok_) {
        p.entry_.is_dir = p.entry_.is_dir || p.pending_.is_dir;
        if (p.pending_.size) p.entry_.size = *p.pending_.size;
        if (p.pending_.modified) p.entry_.modified = p.pending_.modified;
        if (!p.pending_.etag.empty()) p.entry_.etag = p.pending_.etag;
      }
    } else if (n == "response" && p.depth_ == 1) {
      p.in_response_ = false;
      auto path = decode_href(p.href_);
      if (!path) {
        p.failure_ = Error::msg("the device's listing names a path that cannot be one",
                                ErrorKind::InvalidData);
        XML_StopParser(p.parser_, XML_FALSE);
        return;
      }
      p.entry_.path = std::move(*path);
      p.entry_.name = p.entry_.path.substr(p.entry_.path.rfind('/') + 1);
      p.on_entry_(std::move(p.entry_));
    }
    p.text_.clear();
  }
  static void text(void* self, const char* s, int len) {
    auto& p = *static_cast<MultistatusParser*>(self);
    if (p.text_.size() + std::size_t(len) > kMaxListingText) {
      p.failure_ = Error::msg("the device's listing holds a text too long for any entry",
                              ErrorKind::InvalidData);
      XML_StopParser(p.parser_, XML_FALSE);
      return;
    }
    p.text_.append(s, std::size_t(len));
  }

  struct Props {
    bool is_dir = false;
    std::optional<std::uint64_t> size;
    std::optional<SystemTime> modified;
    std::string etag;
  };
  std::function<void(RemoteEntry)> on_entry_;
  XML_Parser parser_;
  int depth_ = 0;
  bool in_response_ = false;
  bool status_ok_ = false;
  std::string href_, text_;
  RemoteEntry entry_;
  Props pending_;
  std::optional<Error> failure_;
};

constexpr std::string_view kPropfindBody =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
    "<D:propfind xmlns:D=\"DAV:\"><D:prop><D:resourcetype/><D:getcontentlength/>"
    "<D:getlastmodified/><D:getetag/></D:prop></D:propfind>\n";

// A request names its host (the daemon's HTTP/2 refuses one that names
// none); the device has no name of its own here, and Destination headers
// carry paths alone, so any name does.
constexpr std::string_view kDeviceAuthority = "device";

http::Request request_for(std::string_view method, std::string_view path) {
  http::Request r;
  r.method = std::string(method);
  r.scheme = "http";
  r.authority = std::string(kDeviceAuthority);
  r.target = encode_path(path);
  return r;
}

// Each read of a listing's answer.
constexpr std::size_t kListingRead = 64 * 1024;

Replay bodiless() { return Replay{.after_loss = true, .after_refusal = true}; }

std::string mtime_header(SystemTime t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  auto s = ns / 1'000'000'000, frac = ns % 1'000'000'000;
  if (frac < 0) frac += 1'000'000'000, --s;
  return frac == 0 ? std::to_string(s) : fmt::format("{}.{:09}", s, frac);
}

}  // namespace

const std::error_category& http_status_category() {
  static const HttpStatusCategory category;
  return category;
}

std::optional<int> answered_status(const Error& error) {
  if (error.outer_code().category() != http_status_category()) return std::nullopt;
  return error.outer_code().value();
}

bool is_link_failure(const Error& error) {
  if (answered_status(error))
    return error.outer_code().value() == 503;  // busy: it may take it later
  switch (error.kind()) {
    case ErrorKind::ConnectionRefused:
    case ErrorKind::ConnectionReset:
    case ErrorKind::ConnectionAborted:
    case ErrorKind::NotConnected:
    case ErrorKind::BrokenPipe:
    case ErrorKind::TimedOut:
    case ErrorKind::UnexpectedEof:
    case ErrorKind::NetworkUnreachable:
    case ErrorKind::HostUnreachable: return true;
    default: return false;
  }
}

std::string encode_path(std::string_view path) {
  std::string out;
  out.reserve(path.size() + 8);
  for (unsigned char c : path) {
    if (unreserved(c) || c == '/') {
      out += char(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out.empty() ? "/" : out;
}

std::optional<std::string> decode_href(std::string_view href) {
  // An absolute URL's path: after "scheme://authority".
  if (auto scheme = href.find("://"); scheme != std::string_view::npos && scheme < href.find('/')) {
    auto slash = href.find('/', scheme + 3);
    href = slash == std::string_view::npos ? std::string_view("/") : href.substr(slash);
  }
  if (!href.starts_with('/')) return std::nullopt;
  std::string decoded;
  for (std::size_t i = 0; i < href.size(); ++i) {
    if (href[i] != '%') {
      decoded += href[i];
      continue;
    }
    if (i + 2 >= href.size()) return std::nullopt;
    int hi = hex_digit(href[i + 1]), lo = hex_digit(href[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    decoded += char(hi * 16 + lo);
    i += 2;
  }
  auto clean = clean_device_path(decoded);
  if (!clean || clean->find('\0') != std::string::npos) return std::nullopt;
  return std::move(clean).value();
}

Result<std::string> clean_device_path(std::string_view path) {
  if (!path.starts_with('/')) {
    return Error::msg(fmt::format("'{}' is not a device path: it begins with /", path),
                      ErrorKind::InvalidInput);
  }
  std::string out;
  std::size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') ++i;
    auto end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    auto segment = path.substr(i, end - i);
    i = end;
    if (segment.empty()) continue;
    if (segment == "." || segment == "..") {
      return Error::msg(fmt::format("'{}': a device path has no '.' or '..' in it", path),
                        ErrorKind::InvalidInput);
    }
    out += '/';
    out += segment;
  }
  return out.empty() ? std::string("/") : out;
}

std::string parent_of(std::string_view path) {
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos || slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

std::string join_path(std::string_view folder, std::string_view name) {
  if (folder.empty() || folder == "/") return "/" + std::string(name);
  return std::string(folder) + "/" + std::string(name);
}

std::optional<SystemTime> parse_http_date(std::string_view s) {
  if (s.size() != 29 || s[3] != ',' || s.substr(26) != "GMT" || s[16] != ' ' || s[19] != ':' ||
      s[22] != ':') {
    return std::nullopt;
  }
  auto num = [&](std::size_t pos, std::size_t len) -> int {
    auto v = parse_decimal<unsigned>(s.substr(pos, len));
    return v ? static_cast<int>(*v) : -1;
  };
  std::tm tm{};
  tm.tm_mday = num(5, 2);
  tm.tm_mon = -1;
  for (int i = 0; i < 12; ++i) {
    if (s.substr(8, 3) == kMonths[static_cast<std::size_t>(i)]) tm.tm_mon = i;
  }
  int year = num(12, 4);
  tm.tm_hour = num(17, 2);
  tm.tm_min = num(20, 2);
  tm.tm_sec = num(23, 2);
  if (tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_mon < 0 || year < 0 || tm.tm_hour < 0 ||
      tm.tm_hour > 23 || tm.tm_min < 0 || tm.tm_min > 59 || tm.tm_sec < 0 || tm.tm_sec > 60) {
    return std::nullopt;
  }
  // As timegm does (a day past the month's end runs into the next), from
  // the calendar alone: no time zone, on every system.
  using namespace std::chrono;
  auto day = sys_days(year_month_day(std::chrono::year(year), month(unsigned(tm.tm_mon + 1)),
                                     std::chrono::day(unsigned(tm.tm_mday))));
  return SystemTime(day + hours(tm.tm_hour) + minutes(tm.tm_min) + seconds(tm.tm_sec));
}

std::string http_date(SystemTime t) {
  std::time_t s = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm = fmt::gmtime(s);
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[std::size_t(tm.tm_wday)],
                     tm.tm_mday, kMonths[std::size_t(tm.tm_mon)], tm.tm_year + 1900, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

Task<Result<http::Response>> Remote::send(http::Request request, Replay replay) {
  co_return co_await upstream_->send(std::move(request), std::move(replay));
}

Task<Result<void>> Remote::propfind(std::string target, int depth,
                                    std::function<void(RemoteEntry)> on_entry) {
  auto r = request_for("PROPFIND", target);
  r.headers.set("Depth", std::to_string(depth));
  r.headers.set("Content-Type", "application/xml; charset=utf-8");
  r.body = http::string_body(std::string(kPropfindBody));
  // Named: g++ 12 destroys a braced temporary of a co_await twice.
  Replay replay{.after_refusal = true, .body = std::string(kPropfindBody)};
  auto response = co_await send(std::move(r), std::move(replay));
  if (!response) co_return std::move(response).error();
  if (response->status != 207) co_return co_await status_error(*response);
  MultistatusParser parser(std::move(on_entry));
  auto buf = std::make_unique_for_overwrite<std::uint8_t[]>(kListingRead);
  for (;;) {
    auto n = co_await response->body->read(std::span(buf.get(), kListingRead));
    if (!n) co_return std::move(n).error();
    TARN_CO_CHECK(parser.feed(std::span(buf.get(), *n), *n == 0));
    if (*n == 0) break;
  }
  co_return ok();
}

Task<Result<RemoteEntry>> Remote::stat(std::string path) {
  std::optional<RemoteEntry> found;
  std::function<void(RemoteEntry)> first = [&found](RemoteEntry e) {
    if (!found) found = std::move(e);
  };
  auto listed = co_await propfind(path, 0, first);
  if (!listed) co_return std::move(listed).error();
  if (!found) co_return Error::msg("the device's answer lists nothing", ErrorKind::InvalidData);
  found->path = path;
  found->name = path.substr(path.rfind('/') + 1);
  co_return std::move(*found);
}

Task<Result<void>> Remote::list(std::string path, std::function<void(RemoteEntry)> on_entry) {
  // The folder's own entry comes first (RFC 4918 does not promise it, so
  // it is recognised by its path).
  std::function<void(RemoteEntry)> others = [&path, &on_entry](RemoteEntry e) {
    if (e.path != path) on_entry(std::move(e));
  };
  auto target = path == "/" ? path : path + "/";
  co_return co_await propfind(target, 1, others);
}

Task<Result<http::Response>> Remote::get(std::string path, std::uint64_t offset,
                                         std::string if_range) {
  auto r = request_for("GET", path);
  if (offset > 0) {
    r.headers.set("Range", fmt::format("bytes={}-", offset));
    if (!if_range.empty()) r.headers.set("If-Range", if_range);
  }
  auto response = co_await send(std::move(r), bodiless());
  if (!response) co_return std::move(response).error();
  if (response->status == 200 || (response->status == 206 && offset > 0))
    co_return std::move(response).value();
  co_return co_await status_error(*response);
}

Task<Result<Remote::PutOutcome>> Remote::put(std::string path, Put put) {
  auto r = request_for("PUT", path);
  r.headers.set("Content-Length", std::to_string(put.length));
  if (put.offset) {
    r.headers.set("Content-Range", fmt::format("bytes {}-{}/{}", *put.offset,
                                               *put.offset + put.length - 1, put.total));
  }
  if (put.modified) r.headers.set("X-OC-Mtime", mtime_header(*put.modified));
  r.body = std::move(put.body);
  Replay once;  // the body streams from its file: sent once
  auto response = co_await send(std::move(r), std::move(once));
  if (!response) co_return std::move(response).error();
  if (response->status != 200 && response->status != 201 && response->status != 204) {
    co_return co_await status_error(*response);
  }
  PutOutcome out;
  out.time_kept = response->headers.get("x-oc-mtime").value_or("") == "accepted";
  co_return out;
}

Task<Result<void>> Remote::make_folder(std::string path) {
  auto folder = path + "/";
  auto response = co_await send(request_for("MKCOL", folder), bodiless());
  if (!response) co_return std::move(response).error();
  if (response->status == 201) co_return ok();
  co_return co_await status_error(*response);
}

Task<Result<void>> Remote::move(std::string from, std::string to) {
  auto r = request_for("MOVE", from);
  r.headers.set("Destination", encode_path(to));
  r.headers.set("Overwrite", "T");
  Replay replay{.after_refusal = true};
  auto response = co_await send(std::move(r), std::move(replay));
  if (!response) co_return std::move(response).error();
  if (response->status == 201 || response->status == 204) co_return ok();
  co_return co_await status_error(*response);
}

Task<Result<void>> Remote::remove(std::string path) {
  Replay replay{.after_refusal = true};
  auto response = co_await send(request_for("DELETE", path), std::move(replay));
  if (!response) co_return std::move(response).error();
  if (response->status == 200 || response->status == 204) co_return ok();
  co_return co_await status_error(*response);
}

Task<Result<std::string>> Remote::allowed(std::string path) {
  // Named, as every temporary string of a co_await here: g++ 12 may
  // destroy such a temporary twice.
  auto folder = path == "/" ? path : path + "/";
  auto response = co_await send(request_for("OPTIONS", folder), bodiless());
  if (!response) co_return std::move(response).error();
  if (response->status != 200 && response->status != 204)
    co_return co_await status_error(*response);
  co_return std::string(response->headers.get("allow").value_or(""));
}

}  // namespace tarn::client
