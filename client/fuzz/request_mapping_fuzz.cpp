// Bytes from a local HTTP/1.x client through the gateway's parser (Beast,
// with the gateway's header limit) into the mapping to HTTP/2, and the
// answer's head planned back. What the gateway passes on must be a request
// HTTP/2 allows and a loopback gateway may serve; what it writes back must
// be one well-formed head.
//
// The first input byte picks the options and the status of the answer; the
// rest is the request.
#include "tarn/client/http1_mapping.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>

#include <array>
#include <cstdlib>
#include <string_view>

namespace {

using namespace tarn::client;
namespace bhttp = boost::beast::http;

// The gateway session's limit on a request head.
constexpr std::uint32_t kHeaderLimit = 64 * 1024;

constexpr std::array<std::string_view, 10> kHopByHop = {
    "connection",        "keep-alive", "proxy-connection", "te",   "trailer",
    "transfer-encoding", "upgrade",    "http2-settings",   "host", "expect"};

bool has_any(std::string_view s, std::string_view bytes) {
  return s.find_first_of(bytes) != std::string_view::npos;
}

void check_request(const ClientRequest& out, const MappingOptions& options) {
  const auto& req = out.request;
  if (req.method.empty() || req.method == "CONNECT") std::abort();
  if (req.target != "*" && (req.target.empty() || req.target.front() != '/')) std::abort();
  if (req.target == "*" && req.method != "OPTIONS") std::abort();
  if (has_any(req.target, std::string_view(" \r\n\0", 4))) std::abort();
  if (has_any(req.authority, std::string_view(" /?#@\r\n\0", 8))) std::abort();
  if (options.loopback_hosts_only && !is_loopback_authority(req.authority)) std::abort();
  if (out.version != 10 && out.version != 11) std::abort();
  bool via = false;
  for (const auto& h : req.headers) {
    if (h.name.empty() || h.name[0] == ':') std::abort();
    for (char c : h.name) {
      if (c >= 'A' && c <= 'Z') std::abort();
    }
    for (auto hop : kHopByHop) {
      if (h.name == hop) std::abort();
    }
    if (has_any(h.value, std::string_view("\r\n\0", 3))) std::abort();
    via = via || h.name == "via";
  }
  if (!via) std::abort();
}

// The head is a status line, fields of "Name: value", and an empty line;
// a body's length is told one way only.
void check_plan(const ResponsePlan& plan) {
  std::string_view head = plan.head;
  if (!head.starts_with("HTTP/1.1 ") || !head.ends_with("\r\n\r\n")) std::abort();
  int lengths = 0, chunked = 0;
  std::size_t pos = head.find("\r\n") + 2;
  while (pos < head.size() - 2) {
    auto end = head.find("\r\n", pos);
    std::string_view line = head.substr(pos, end - pos);
    auto colon = line.find(": ");
    if (colon == std::string_view::npos || colon == 0) std::abort();
    if (has_any(line, std::string_view("\r\n\0", 3))) std::abort();
    if (line.substr(0, colon) == "Content-Length") ++lengths;
    if (line.substr(0, colon) == "Transfer-Encoding") ++chunked;
    pos = end + 2;
  }
  using Framing = ResponsePlan::Framing;
  if (lengths > 1 || chunked > 1 || (lengths && chunked)) std::abort();
  if (plan.framing == Framing::Chunked && !chunked) std::abort();
  if (plan.framing == Framing::UntilClose && plan.keep_alive) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  MappingOptions options;
  options.loopback_hosts_only = (data[0] & 1) == 0;
  options.fallback_authority = "localhost:8080";
  static constexpr std::array<int, 8> kStatus = {200, 204, 304, 100, 207, 404, 500, 201};
  int status = kStatus[(data[0] >> 1) & 7];
  bool close = (data[0] & 16) != 0;

  bhttp::request_parser<bhttp::empty_body> parser;
  parser.header_limit(kHeaderLimit);
  parser.eager(false);
  boost::system::error_code ec;
  boost::asio::const_buffer in(data + 1, size - 1);
  while (!parser.is_header_done() && in.size() > 0) {
    auto used = parser.put(in, ec);
    if (ec == bhttp::error::need_more) break;
    if (ec) return 0;
    in += used;
  }
  if (!parser.is_header_done()) return 0;

  auto mapped = map_request(parser.get().base(), options);
  if (auto* refusal = std::get_if<Refusal>(&mapped)) {
    if (refusal->status < 400 || refusal->status > 599) std::abort();
    return 0;
  }
  auto& request = std::get<ClientRequest>(mapped);
  check_request(request, options);
  // The device's answer carries the same fields back.
  check_plan(plan_response(status, request.request.headers, request, close));
  return 0;
}
