// HTTP/1.x heads to HTTP/2 requests and HTTP/2 responses back to HTTP/1.1.
#include "tarn/client/http1_mapping.hpp"
#include "tarn/dav/index_page.hpp"

#include <gtest/gtest.h>

namespace tarn::client {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// Fields go in with insert, not set, so a repeated name stays as separate fields; the tests with
// two Host or two Content-Length fields depend on that. The version uses Beast's coding, major
// times ten plus minor: 11 is HTTP/1.1 and 10 is HTTP/1.0.
bhttp::request_header<> head(std::string method, std::string target, Fields fields,
                             unsigned version = 11) {
  bhttp::request_header<> h;
  h.method_string(method);
  h.target(target);
  h.version(version);
  for (auto& [n, v] : fields) h.insert(n, v);
  return h;
}

// The address is the authority a request gets when it names none, as the HTTP/1.0 case without
// Host shows. The true limits requests to loopback names; with false any name passes that check,
// as the end of the Refusals test shows.
MappingOptions options() { return MappingOptions{"127.0.0.1:4918", true}; }

// For heads that are expected to map. A refusal is recorded with its status and text, and an empty
// request goes back so that the caller's remaining checks still run. ADD_FAILURE is used because
// the fatal FAIL returns void and cannot stand in a function with a result.
ClientRequest mapped(const bhttp::request_header<>& h) {
  auto m = map_request(h, options());
  if (auto* r = std::get_if<Refusal>(&m)) {
    ADD_FAILURE() << "refused with " << r->status << ": " << r->text;
    return {};
  }
  return std::move(std::get<ClientRequest>(m));
}

// Joins the fields in their stored order, so one string comparison covers names, values, order,
// repeats and the absence of anything else.
std::string names(const http::Headers& headers) {
  std::string out;
  for (const auto& h : headers) out += h.name + "=" + h.value + ";";
  return out;
}

TEST(MapRequest, HopByHopFieldsStayBehind) {
  auto m = mapped(head("PUT", "/Photos/a.jpg",
                       {{"Host", "127.0.0.1:4918"},
                        {"Connection", "keep-alive, X-Secret"},
                        {"X-Secret", "1"},
                        {"Keep-Alive", "timeout=5"},
                        {"Proxy-Connection", "keep-alive"},
                        {"TE", "trailers"},
                        {"Trailer", "X-Sum"},
                        {"Transfer-Encoding", "chunked"},
                        {"Upgrade", "h2c"},
                        {"HTTP2-Settings", "AAMAAABkAAQAAP__"},
                        {"Content-Type", "image/jpeg"},
                        {"Content-Length", "3"},
                        {"Content-Length", "3"},
                        {"Depth", "1"},
                        {"Destination", "http://127.0.0.1:4918/b"},
                        {"If", "(<urn:x>)"}}));
  EXPECT_EQ(m.request.method, "PUT");
  EXPECT_EQ(m.request.scheme, "http");
  EXPECT_EQ(m.request.authority, "127.0.0.1:4918");
  EXPECT_EQ(m.request.target, "/Photos/a.jpg");
  EXPECT_EQ(names(m.request.headers),
            "content-type=image/jpeg;content-length=3;depth=1;destination=http://127.0.0.1:4918/"
            "b;if=(<urn:x>);via=1.1 "
            "tarn;");
}

TEST(MapRequest, AuthorityAndTargetForms) {
  struct Case {
    std::string target;
    Fields fields;
    unsigned version;
    std::string authority, path;
  };
  for (const auto& c : std::vector<Case>{
           {"/a?b=c", {{"Host", "localhost:4918"}}, 11, "localhost:4918", "/a?b=c"},
           {"http://127.0.0.1:4918/x/y?q",
            {{"Host", "ignored.example"}},
            11,
            "127.0.0.1:4918",
            "/x/y?q"},
           {"http://localhost", {{"Host", "localhost"}}, 11, "localhost", "/"},
           {"HTTP://localhost?x", {{"Host", "localhost"}}, 11, "localhost", "/?x"},
           {"/old", {}, 10, "127.0.0.1:4918", "/old"},  // HTTP/1.0 without Host
           {"*", {{"Host", "[::1]:4918"}}, 11, "[::1]:4918", "*"},
       }) {
    auto method = c.target == "*" ? "OPTIONS" : "GET";
    auto m = mapped(head(method, c.target, c.fields, c.version));
    EXPECT_EQ(m.request.authority, c.authority) << c.target;
    EXPECT_EQ(m.request.target, c.path) << c.target;
  }
}

TEST(MapRequest, KeepAliveExpectAndHead) {
  EXPECT_TRUE(mapped(head("GET", "/", {{"Host", "localhost"}})).keep_alive);
  EXPECT_FALSE(
      mapped(head("GET", "/", {{"Host", "localhost"}, {"Connection", "Close"}})).keep_alive);
  EXPECT_FALSE(mapped(head("GET", "/", {}, 10)).keep_alive);
  EXPECT_TRUE(mapped(head("GET", "/", {{"Connection", "Keep-Alive"}}, 10)).keep_alive);

  auto put = mapped(head("PUT", "/f", {{"Host", "localhost"}, {"Expect", "100-Continue"}}));
  EXPECT_TRUE(put.expect_continue);
  EXPECT_FALSE(put.request.headers.contains("expect"));
  // An HTTP/1.0 client does not understand 100 Continue.
  EXPECT_FALSE(mapped(head("PUT", "/f", {{"Expect", "100-continue"}}, 10)).expect_continue);

  EXPECT_TRUE(mapped(head("HEAD", "/f", {{"Host", "localhost"}})).head);
  auto via = mapped(head("GET", "/", {{"Host", "localhost"}, {"Via", "1.1 proxy"}}));
  EXPECT_EQ(via.request.headers.get_all("via"),
            (std::vector<std::string_view>{"1.1 proxy, 1.1 tarn"}));
}

TEST(MapRequest, Refusals) {
  struct Case {
    bhttp::request_header<> h;
    int status;
  };
  for (const auto& c : std::vector<Case>{
           {head("GET", "/", {}), 400},  // no Host in 1.1
           {head("GET", "/", {{"Host", "localhost"}, {"Host", "localhost"}}), 400},  // two
           {head("GET", "relative", {{"Host", "localhost"}}), 400},
           {head("GET", "*", {{"Host", "localhost"}}), 400},
           {head("GET", "/", {{"Host", "a b"}}), 400},
           {head("GET", "/", {{"Host", "user@localhost"}}), 400},
           {head("CONNECT", "localhost:443", {{"Host", "localhost:443"}}), 501},
           {head("PUT", "/", {{"Host", "localhost"}, {"Expect", "something-else"}}), 417},
           {head("GET", "/", {{"Host", "localhost"}}, 9), 505},
           // DNS rebinding: a page on another name, resolved to 127.0.0.1.
           {head("GET", "/", {{"Host", "attacker.example:4918"}}), 421},
           {head("GET", "http://attacker.example/", {{"Host", "localhost"}}), 421},
           {head("GET", "/", {{"Host", "192.168.1.2:4918"}}), 421},
       }) {
    auto m = map_request(c.h, options());
    ASSERT_TRUE(std::holds_alternative<Refusal>(m)) << c.h.target() << " " << c.status;
    EXPECT_EQ(std::get<Refusal>(m).status, c.status) << c.h.target();
  }
  // A gateway told to listen beyond loopback serves any name.
  auto open = map_request(head("GET", "/", {{"Host", "laptop.lan:4918"}}),
                          MappingOptions{"x", false});
  EXPECT_TRUE(std::holds_alternative<ClientRequest>(open));
}

TEST(MapRequest, LoopbackNames) {
  for (const char* a : {"localhost", "LOCALHOST:1", "localhost.", "dav.localhost:80", "127.0.0.1",
                        "127.9.9.9:4918", "[::1]", "[::1]:4918"}) {
    EXPECT_TRUE(is_loopback_authority(a)) << a;
  }
  for (const char* a :
       {"", "localhost.example", "10.0.0.1", "[::2]:1", "[::1", "0.0.0.0:4918", "host"}) {
    EXPECT_FALSE(is_loopback_authority(a)) << a;
  }
}

// The parts of a client request that the framing cases vary; the loop in the Framing test copies
// them into a real ClientRequest.
struct Asked {
  unsigned version = 11;
  bool keep_alive = true;
  bool head = false;
};
Asked client(unsigned version = 11, bool keep_alive = true, bool is_head = false) {
  return {version, keep_alive, is_head};
}

// Uses add so that repeated names survive, which the "length told once" case needs.
http::Headers headers(Fields fields) {
  http::Headers h;
  for (auto& [n, v] : fields) h.add(n, v);
  return h;
}

TEST(PlanResponse, Framing) {
  using F = ResponsePlan::Framing;
  struct Case {
    std::string name;
    int status;
    Fields fields;
    Asked req;
    bool close;
    F framing;
    bool keep_alive;
    std::string head;
  };
  for (const auto& c : std::vector<Case>{
           {"length",
            200,
            {{"content-length", "12"}, {"etag", "\"a\""}},
            client(),
            false,
            F::Length,
            true,
            "HTTP/1.1 200 OK\r\nContent-Length: 12\r\nETag: \"a\"\r\n\r\n"},
           {"chunked",
            207,
            {{"content-type", "application/xml"}},
            client(),
            false,
            F::Chunked,
            true,
            "HTTP/1.1 207 Multi-Status\r\nContent-Type: application/xml\r\nTransfer-Encoding: "
            "chunked\r\n\r\n"},
           {"http/1.0 until close",
            200,
            {},
            client(10, true),
            false,
            F::UntilClose,
            false,
            "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n"},
           {"http/1.0 keep-alive",
            200,
            {{"content-length", "0"}},
            client(10, true),
            false,
            F::Length,
            true,
            "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: keep-alive\r\n\r\n"},
           {"head keeps the length",
            200,
            {{"content-length", "5000"}},
            client(11, true, true),
            false,
            F::None,
            true,
            "HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\n"},
           {"204 drops the length",
            204,
            {{"content-length", "0"}, {"dav", "1, 2"}},
            client(),
            false,
            F::None,
            true,
            "HTTP/1.1 204 No Content\r\nDAV: 1, 2\r\n\r\n"},
           {"304 has no body",
            304,
            {{"etag", "\"b\""}},
            client(),
            false,
            F::None,
            true,
            "HTTP/1.1 304 Not Modified\r\nETag: \"b\"\r\n\r\n"},
           {"close asked",
            201,
            {{"content-length", "0"}},
            client(),
            true,
            F::Length,
            false,
            "HTTP/1.1 201 Created\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
           {"client closes",
            404,
            {{"content-length", "9"}},
            client(11, false),
            false,
            F::Length,
            false,
            "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\nConnection: close\r\n\r\n"},
           {"bad length is chunked",
            200,
            {{"content-length", "1,2"}},
            client(),
            false,
            F::Chunked,
            true,
            "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"},
           {"hop-by-hop and broken fields dropped",
            200,
            {{"content-length", "1"},
             {"connection", "x"},
             {"transfer-encoding", "gzip"},
             {"x-evil", "a\r\nSet-Cookie: b"},
             {"upgrade", "h2c"},
             {"keep-alive", "1"}},
            client(),
            false,
            F::Length,
            true,
            "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n"},
           {"length told once",
            200,
            {{"content-length", "3"}, {"content-length", "3"}},
            client(),
            false,
            F::Length,
            true,
            "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\n"},
           {"unknown status",
            299,
            {{"content-length", "0"}},
            client(),
            false,
            F::Length,
            true,
            "HTTP/1.1 299 \r\nContent-Length: 0\r\n\r\n"},
       }) {
    ClientRequest req;
    req.version = c.req.version;
    req.keep_alive = c.req.keep_alive;
    req.head = c.req.head;
    // The framing alone; the policy fields have their own test below.
    auto plan = plan_response(c.status, headers(c.fields), req, c.close, PagePolicy::None);
    EXPECT_EQ(plan.framing, c.framing) << c.name;
    EXPECT_EQ(plan.keep_alive, c.keep_alive) << c.name;
    EXPECT_EQ(plan.head, c.head) << c.name;
    if (c.framing == F::Length) {
      EXPECT_EQ(plan.length, std::stoull(std::string(*headers(c.fields).get("content-length"))));
    }
  }
}

// Every body the device sends is sandboxed but its folder index, which may
// run its script but not be framed; the gateway's own pages run nothing.
// Whatever policy the device sent takes no part.
TEST(PlanResponse, PolicyFieldsKeepDeviceFilesFromActingAsPages) {
  const std::string sandbox = "sandbox", index = "frame-ancestors 'none'",
                    own = "default-src 'none'; style-src 'unsafe-inline'; frame-ancestors 'none'";
  const std::string mark(dav::kIndexPageField);
  struct Case {
    std::string name;
    PagePolicy policy;
    int status;
    Fields fields;
    bool head;
    std::optional<std::string> csp;  // none: no Content-Security-Policy at all
    bool nosniff = true;
  };
  auto file = [](std::string type) {
    return Fields{
        {"content-type", std::move(type)}, {"content-length", "10"}, {"accept-ranges", "bytes"}};
  };
  for (const auto& c : std::vector<Case>{
           {"html file", PagePolicy::Device, 200, file("text/html; charset=utf-8"), false, sandbox},
           {"svg file", PagePolicy::Device, 200, file("image/svg+xml"), false, sandbox},
           {"xml file", PagePolicy::Device, 200, file("application/xml"), false, sandbox},
           {"xhtml file", PagePolicy::Device, 200, file("application/xhtml+xml"), false, sandbox},
           {"pdf file", PagePolicy::Device, 200, file("application/pdf"), false, sandbox},
           {"text file", PagePolicy::Device, 200, file("text/plain; charset=utf-8"), false,
            sandbox},
           {"unknown type", PagePolicy::Device, 200, file("application/octet-stream"), false,
            sandbox},
           {"part of a file", PagePolicy::Device, 206, file("text/html"), false, sandbox},
           {"head of a file", PagePolicy::Device, 200, file("text/html"), true, sandbox},
           {"folder index",
            PagePolicy::Device,
            200,
            {{"content-type", "text/html; charset=utf-8"}, {mark, "1"}},
            false,
            index},
           {"head of a folder",
            PagePolicy::Device,
            200,
            {{"content-type", "text/html"}, {mark, "1"}},
            true,
            index},
           {"another mark value",
            PagePolicy::Device,
            200,
            {{"content-type", "text/html"}, {mark, "yes"}},
            false,
            sandbox},
           {"device's error",
            PagePolicy::Device,
            404,
            {{"content-type", "text/plain"}, {"content-length", "9"}},
            false,
            sandbox},
           {"listing of props",
            PagePolicy::Device,
            207,
            {{"content-type", "application/xml"}},
            false,
            sandbox},
           {"device's own policy",
            PagePolicy::Device,
            200,
            {{"content-type", "text/html"},
             {"content-security-policy", "script-src *"},
             {"content-security-policy-report-only", "default-src 'none'"},
             {"x-content-type-options", "x"}},
            false,
            sandbox},
           {"not modified", PagePolicy::Device, 304, {{"etag", "\"e\""}}, false, std::nullopt},
           {"gateway's page",
            PagePolicy::Gateway,
            502,
            {{"content-type", "text/html"}, {"content-length", "3"}},
            false,
            own},
           {"nothing asked",
            PagePolicy::None,
            200,
            {{"content-type", "text/html"}, {mark, "1"}},
            false,
            std::nullopt,
            false},
       }) {
    SCOPED_TRACE(c.name);
    ClientRequest req;
    req.head = c.head;
    auto plan = plan_response(c.status, headers(c.fields), req, false, c.policy);
    auto count = [&](std::string_view field) {
      std::size_t n = 0;
      for (auto at = plan.head.find(field); at != std::string::npos;
           at = plan.head.find(field, at + 1))
        ++n;
      return n;
    };
    EXPECT_EQ(count("Content-Security-Policy"), c.csp ? 1u : 0u) << plan.head;
    if (c.csp) {
      EXPECT_NE(plan.head.find("\r\nContent-Security-Policy: " + *c.csp + "\r\n"),
                std::string::npos)
          << plan.head;
    }
    EXPECT_EQ(count("X-Content-Type-Options"), c.nosniff ? 1u : 0u) << plan.head;
    if (c.nosniff) {
      EXPECT_NE(plan.head.find("\r\nX-Content-Type-Options: nosniff\r\n"), std::string::npos);
    }
    // The index's mark stays between the device and the gateway.
    if (c.policy != PagePolicy::None) {
      EXPECT_EQ(plan.head.find("Tarn-Index-Page"), std::string::npos) << plan.head;
    }
  }
}

TEST(PlanResponse, FieldNames) {
  for (auto [in, out] :
       std::vector<std::pair<std::string, std::string>>{{"content-type", "Content-Type"},
                                                        {"dav", "DAV"},
                                                        {"etag", "ETag"},
                                                        {"lock-token", "Lock-Token"},
                                                        {"x", "X"},
                                                        {"www-authenticate", "WWW-Authenticate"}}) {
    EXPECT_EQ(display_field_name(in), out);
  }
}

}  // namespace
}  // namespace tarn::client
