#include "tarn/client/http1_mapping.hpp"
#include "tarn/base/text.hpp"
#include "tarn/dav/index_page.hpp"

#include <boost/asio/ip/address.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <set>

namespace tarn::client {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The comma-separated tokens of every field `name`, lower case.
std::set<std::string> tokens_of(const bhttp::request_header<>& head, bhttp::field name) {
  std::set<std::string> out;
  auto range = head.equal_range(name);
  for (auto it = range.first; it != range.second; ++it) {
    std::string_view v = it->value();
    while (!v.empty()) {
      auto comma = v.find(',');
      auto token = trim(v.substr(0, comma));
      if (!token.empty()) out.insert(ascii_lowercase(token));
      // The last token has no comma after it: npos makes the substr above take all that is left,
      // and the empty view here ends the loop. "close, TE" gives "close", then "te".
      v = comma == std::string_view::npos ? std::string_view() : v.substr(comma + 1);
    }
  }
  return out;
}

// Connection-specific fields (RFC 9110 section 7.6.1; RFC 9113 section
// 8.2.2 forbids them in HTTP/2), plus those the gateway handles itself.
bool stays_behind(std::string_view lower_name) {
  static constexpr std::array<std::string_view, 10> kNames = {
      "connection",        "keep-alive", "proxy-connection", "te",   "trailer",
      "transfer-encoding", "upgrade",    "http2-settings",   "host", "expect"};
  return std::find(kNames.begin(), kNames.end(), lower_name) != kNames.end();
}

bool bad_field_text(std::string_view s) {
  // The explicit length 3 keeps the NUL in the set; a view made from the literal alone would stop
  // before it.
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

Refusal refuse(int status, std::string text) { return Refusal{status, std::move(text) + "\n"}; }

}  // namespace

// Cuts the host out of "host:port" or "[v6]:port", then accepts localhost, names under it and
// loopback address literals. Names are not resolved, so any other name fails make_address and
// gives false. IPv6 needs its brackets: a bare "::1" is cut at its last colon to ":" and turned
// down.
bool is_loopback_authority(std::string_view authority) {
  std::string_view host = authority;
  if (host.starts_with('[')) {
    auto close = host.find(']');
    if (close == std::string_view::npos) return false;
    host = host.substr(1, close - 1);
  } else if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
    host = host.substr(0, colon);
  }
  std::string name = ascii_lowercase(host);
  while (!name.empty() && name.back() == '.') name.pop_back();  // "localhost." is the same name
  // The dot in the suffix matters: "a.localhost" passes, "notlocalhost" does not.
  if (name == "localhost" || name.ends_with(".localhost")) return true;
  boost::system::error_code ec;
  auto ip = boost::asio::ip::make_address(name, ec);
  return !ec && ip.is_loopback();
}

std::variant<ClientRequest, Refusal> map_request(const bhttp::request_header<>& head,
                                                 const MappingOptions& options) {
  ClientRequest out;
  out.version = head.version();
  if (out.version != 10 && out.version != 11) {
    return refuse(505, "tarn speaks HTTP/1.0 and HTTP/1.1 on this address");
  }
  auto& req = out.request;
  req.method = std::string(head.method_string());
  req.scheme = "http";
  if (req.method == "CONNECT")
    return refuse(501, "tarn is not a forward proxy: CONNECT is not supported");
  out.head = req.method == "HEAD";

  std::string_view target = head.target();
  std::optional<std::string> target_authority;
  if (target.size() > 7 && (ascii_iequals(target.substr(0, 7), "http://") ||
                            ascii_iequals(target.substr(0, 8), "https://"))) {
    // Absolute form (RFC 9112 section 3.2.2): the authority is the
    // target's, and Host is ignored.
    auto rest = target.substr(target.find("//") + 2);
    auto end = rest.find_first_of("/?#");
    target_authority = std::string(rest.substr(0, end));
    std::string_view path = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    if (path.starts_with('#')) path = {};
    req.target = path.empty()            ? "/"
                 : path.starts_with('?') ? "/" + std::string(path)
                                         : std::string(path);
  } else if (target == "*") {
    if (req.method != "OPTIONS") return refuse(400, "the target * is for OPTIONS only");
    req.target = "*";
  } else if (target.starts_with('/')) {
    req.target = std::string(target);
  } else {
    return refuse(400, fmt::format("'{}' is not a request target", target));
  }

  auto hosts = head.equal_range(bhttp::field::host);
  auto host_count = std::distance(hosts.first, hosts.second);
  // RFC 9112 section 3.2: exactly one Host in an HTTP/1.1 request.
  if (host_count > 1 || (out.version == 11 && host_count == 0)) {
    return refuse(400, "an HTTP/1.1 request needs exactly one Host field");
  }
  if (target_authority) {
    req.authority = *target_authority;
  } else if (host_count == 1 && !hosts.first->value().empty()) {
    req.authority = std::string(hosts.first->value());
  } else {
    req.authority = options.fallback_authority;
  }
  if (bad_field_text(req.authority) || req.authority.find_first_of(" /?#@") != std::string::npos) {
    return refuse(400, "the request's host is not a host name");
  }
  if (options.loopback_hosts_only && !is_loopback_authority(req.authority)) {
    return refuse(
        421,
        fmt::format("this address serves requests made to localhost or 127.0.0.1 only, not to '{}'",
                    req.authority));
  }

  auto connection = tokens_of(head, bhttp::field::connection);
  out.keep_alive = out.version == 11 ? !connection.count("close")
                                     : connection.count("keep-alive") && !connection.count("close");
  auto expect = tokens_of(head, bhttp::field::expect);
  if (!expect.empty()) {
    if (expect.size() != 1 || !expect.count("100-continue")) {
      return refuse(417, "the only expectation tarn meets is 100-continue");
    }
    out.expect_continue = out.version == 11;
  }

  bool via_done = false;
  bool length_done = false;
  for (const auto& field : head) {
    std::string name = ascii_lowercase(field.name_string());
    if (stays_behind(name) || connection.count(name)) continue;
    if (name == "content-length") {
      // The parser let repeats through only with the same value (RFC 9110
      // section 8.6); HTTP/2 peers refuse a message that repeats it.
      if (length_done) continue;
      length_done = true;
    }
    if (name == "via") {
      req.headers.add(name, std::string(field.value()) + ", 1.1 tarn");
      via_done = true;
      continue;
    }
    req.headers.add(std::move(name), std::string(field.value()));
  }
  if (!via_done) req.headers.add("via", out.version == 11 ? "1.1 tarn" : "1.0 tarn");
  return out;
}

std::string display_field_name(std::string_view lower_name) {
  // Names that the rule below, a capital at the start and after each hyphen, would spell
  // differently: it would make "etag" into "Etag".
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kSpecial = {{
      {"dav", "DAV"},
      {"etag", "ETag"},
      {"www-authenticate", "WWW-Authenticate"},
      {"ms-author-via", "MS-Author-Via"},
      {"content-md5", "Content-MD5"},
      {"x-xss-protection", "X-XSS-Protection"},
  }};
  for (const auto& [from, to] : kSpecial) {
    if (from == lower_name) return std::string(to);
  }
  std::string out(lower_name);
  bool start = true;
  for (auto& c : out) {
    if (start && c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    start = c == '-';
  }
  return out;
}

namespace {

// Fields of the device's answer that the gateway sets itself (or, for the
// index mark, keeps to itself).
bool policy_field(std::string_view lower_name) {
  return lower_name == "content-security-policy" ||
         lower_name == "content-security-policy-report-only" ||
         lower_name == "x-content-type-options" || lower_name == dav::kIndexPageField;
}

std::string_view policy_for(PagePolicy policy, const http::Headers& headers) {
  if (policy == PagePolicy::Gateway) return kOwnPagePolicy;
  auto mark = headers.get(dav::kIndexPageField);
  return mark && *mark == dav::kIndexPageValue ? kIndexPolicy : kSandboxPolicy;
}

}  // namespace

ResponsePlan plan_response(int status, const http::Headers& headers, const ClientRequest& request,
                           bool close, PagePolicy policy) {
  using Framing = ResponsePlan::Framing;
  ResponsePlan plan;
  bool informational = status >= 100 && status < 200;
  bool no_body = request.head || informational || status == 204 || status == 304;

  std::optional<std::uint64_t> length;
  if (auto v = headers.get("content-length")) length = parse_decimal<std::uint64_t>(*v);
  if (no_body) {
    plan.framing = Framing::None;
  } else if (length) {
    plan.framing = Framing::Length;
    plan.length = *length;
  } else if (request.version == 11) {
    plan.framing = Framing::Chunked;
  } else {
    plan.framing = Framing::UntilClose;
  }
  plan.keep_alive = request.keep_alive && !close && plan.framing != Framing::UntilClose;

  std::string_view reason = http::reason_phrase(status);
  plan.head = fmt::format("HTTP/1.1 {} {}\r\n", status, reason);
  bool length_told = false;
  for (const auto& h : headers) {
    if (stays_behind(h.name) || bad_field_text(h.name) || bad_field_text(h.value)) continue;
    if (policy != PagePolicy::None && policy_field(h.name)) continue;
    if (h.name == "content-length") {
      // 1xx and 204 never carry it (RFC 9110 section 8.6); a value that is
      // not one number is not passed on, and the length is told once.
      if (informational || status == 204 || !length || length_told) continue;
      length_told = true;
    }
    fmt::format_to(std::back_inserter(plan.head), "{}: {}\r\n", display_field_name(h.name),
                   h.value);
  }
  if (policy != PagePolicy::None) {
    if (!informational && status != 304) {
      fmt::format_to(std::back_inserter(plan.head), "Content-Security-Policy: {}\r\n",
                     policy_for(policy, headers));
    }
    plan.head += "X-Content-Type-Options: nosniff\r\n";
  }
  if (plan.framing == Framing::Chunked) plan.head += "Transfer-Encoding: chunked\r\n";
  if (!plan.keep_alive) {
    plan.head += "Connection: close\r\n";
  } else if (request.version == 10) {
    plan.head += "Connection: keep-alive\r\n";
  }
  plan.head += "\r\n";
  return plan;
}

}  // namespace tarn::client
