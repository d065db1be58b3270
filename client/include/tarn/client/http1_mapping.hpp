// How the gateway turns HTTP/1.x messages into HTTP/2 ones and back. Pure
// functions over message heads; the session does the I/O.
//
// Requests (RFC 9113 section 8.3.1, RFC 9110 section 7.6): the authority
// comes from an absolute-form target, else from Host; Host, Expect and the
// hop-by-hop fields (Connection and the fields it names, Keep-Alive,
// Proxy-Connection, TE, Trailer, Transfer-Encoding, Upgrade,
// HTTP2-Settings) stay behind; Via gains "1.1 tarn".
//
// Responses (RFC 9112 section 6.3): no body for HEAD, 1xx, 204 and 304;
// Content-Length when the device sent one, chunked otherwise, or, for an
// HTTP/1.0 client, a body that ends with the connection.
#pragma once

#include "tarn/base/http.hpp"

#include <boost/beast/http/message.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace tarn::client {

namespace bhttp = boost::beast::http;

struct MappingOptions {
  // The authority for requests that carry none (HTTP/1.0 without Host).
  std::string fallback_authority;
  // Accept only requests addressed to a loopback name or address
  // ("localhost", "*.localhost", 127.0.0.0/8, [::1]). Guards a gateway on
  // loopback against DNS rebinding: a web page whose name was made to
  // resolve to 127.0.0.1 sends its own name as Host.
  bool loopback_hosts_only = true;
};

// What the gateway learned from a request head.
struct ClientRequest {
  http::Request request;  // method, scheme, authority, target, headers; no body
  unsigned version = 11;  // 10 or 11
  bool keep_alive = true;
  bool expect_continue = false;
  bool head = false;  // HEAD: the answer never has a body
};

// A request the gateway answers itself.
struct Refusal {
  int status;
  std::string text;
};

std::variant<ClientRequest, Refusal> map_request(const bhttp::request_header<>& head,
                                                 const MappingOptions& options);

// Whether the host part of an authority ("host", "host:port", "[v6]:port")
// names the loopback interface.
bool is_loopback_authority(std::string_view authority);

// What keeps a body from acting as a page of the gateway's origin
// (http://127.0.0.1:PORT), where script in a file from the device could
// read, delete and move the device's other files through the gateway.
// Every answer gets X-Content-Type-Options: nosniff (a browser renders a
// body only as the type it is sent with) and, unless it has no body to
// render (1xx, 304: its fields would be merged into a stored answer),
// one Content-Security-Policy, any the device sent taking no part:
// - Device: kIndexPolicy for the device's folder index (marked by
//   dav::kIndexPageField, which no file's content can set: its script
//   sends the WebDAV requests of its buttons); kSandboxPolicy for every
//   other body (files above all), which loses its origin, scripts, forms
//   and popups;
// - Gateway: kOwnPagePolicy for the gateway's own answers (error pages),
//   which have no script;
// - None: nothing; only for the test that shows what the headers prevent.
enum class PagePolicy { Device, Gateway, None };
inline constexpr std::string_view kSandboxPolicy = "sandbox";
inline constexpr std::string_view kIndexPolicy = "frame-ancestors 'none'";
inline constexpr std::string_view kOwnPagePolicy =
    "default-src 'none'; style-src 'unsafe-inline'; frame-ancestors 'none'";

struct ResponsePlan {
  enum class Framing { None, Length, Chunked, UntilClose };
  Framing framing = Framing::None;
  std::uint64_t length = 0;  // for Length
  bool keep_alive = true;
  // Status line, fields and the empty line.
  std::string head;
};

// Plans the HTTP/1.1 answer to `request` for a response head from the
// device (or the gateway's own, by `policy`). `close` asks for the
// connection to end after it (the request body was not read to its end,
// say).
ResponsePlan plan_response(int status, const http::Headers& headers, const ClientRequest& request,
                           bool close, PagePolicy policy = PagePolicy::Device);

// The field name as HTTP/1.1 peers usually write it ("content-type" ->
// "Content-Type", "etag" -> "ETag", "dav" -> "DAV").
std::string display_field_name(std::string_view lower);

}  // namespace tarn::client
