#include "http1_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

namespace tarn::dav::testing {

namespace {

namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Parser = bhttp::request_parser<bhttp::buffer_body>;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// The request body, read from the connection as the handler asks for it.
class Http1Body final : public http::Body {
 public:
  Http1Body(tcp::socket& sock, boost::beast::flat_buffer& buf, Parser& parser)
      : sock_(sock), buf_(buf), parser_(parser) {}

  // Returns 0 only when the message is complete. A pass that yields no body bytes, such as one
  // that consumed just a chunk header, goes round again, since 0 would tell the handler that the
  // body had ended.
  Task<Result<std::size_t>> read(std::span<std::uint8_t> out) override {
    while (!parser_.is_done()) {
      parser_.get().body().data = out.data();
      parser_.get().body().size = out.size();
      auto [ec, n] = co_await bhttp::async_read_some(sock_, buf_, parser_, kTuple);
      // need_buffer only says that the span is full, which is normal progress here.
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec) co_return io_error(ec);
      // The parser lowers size to the space still free: with 16384 bytes offered and 16284 left,
      // 100 arrived.
      std::size_t got = out.size() - parser_.get().body().size;
      if (got > 0) co_return got;
    }
    co_return std::size_t{0};
  }

  std::optional<std::uint64_t> length() const override {
    auto len = parser_.content_length();
    if (len) return *len;
    return std::nullopt;
  }

 private:
  // Borrowed from the connection loop. The parser lasts for one request, so the handler must not
  // read this body after it has returned.
  tcp::socket& sock_;
  boost::beast::flat_buffer& buf_;
  Parser& parser_;
};

// Reads what the handler left of the request body, up to a bound.
Task<bool> drain(tcp::socket& sock, boost::beast::flat_buffer& buf, Parser& parser) {
  std::uint8_t scratch[16384];
  std::size_t total = 0;
  while (!parser.is_done()) {
    parser.get().body().data = scratch;
    parser.get().body().size = sizeof scratch;
    auto [ec, n] = co_await bhttp::async_read_some(sock, buf, parser, kTuple);
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec) co_return false;
    total += sizeof scratch - parser.get().body().size;
    // Exactly 1048576 bytes still pass. Beyond that the caller gives up reuse and closes the
    // connection after the answer, which is cheaper than reading a huge rest.
    if (total > (1u << 20)) co_return false;
  }
  co_return true;
}

Task<void> serve(tcp::socket sock, std::shared_ptr<http::Handler> handler) {
  boost::beast::flat_buffer buf;
  std::string peer;
  {
    boost::system::error_code ec;
    auto ep = sock.remote_endpoint(ec);
    if (!ec) peer = ep.address().to_string() + ":" + std::to_string(ep.port());
  }
  sock.set_option(tcp::no_delay(true));
  for (;;) {
    Parser parser;
    parser.body_limit(boost::none);
    parser.header_limit(64 * 1024);
    auto [ec, n] = co_await bhttp::async_read_header(sock, buf, parser, kTuple);
    if (ec) co_return;
    auto& msg = parser.get();
    http::Request req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    req.scheme = "http";
    req.peer = peer;
    for (const auto& f : msg) req.headers.add(std::string(f.name_string()), std::string(f.value()));
    if (auto host = req.headers.get("host")) req.authority = std::string(*host);
    bool keep_alive = msg.keep_alive();
    bool head = req.method == "HEAD";
    if (auto expect = req.headers.get("expect");
        expect && (*expect == "100-continue" || *expect == "100-Continue")) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      auto [wec, wn] = co_await asio::async_write(sock, asio::buffer(kContinue), kTuple);
      if (wec) co_return;
    }
    req.body = std::make_unique<Http1Body>(sock, buf, parser);
    http::Response resp = co_await handler->handle(std::move(req));
    if (!parser.is_done() && !co_await drain(sock, buf, parser)) keep_alive = false;

    bhttp::response<bhttp::buffer_body> out;
    out.version(11);
    out.result(static_cast<unsigned>(resp.status));
    for (const auto& h : resp.headers) out.insert(h.name, h.value);
    out.keep_alive(keep_alive);
    bool has_body = resp.body && !head && resp.status != 204 && resp.status != 304;
    if (has_body && !resp.headers.contains("content-length")) {
      if (auto len = resp.body->length()) {
        out.content_length(*len);
      } else {
        out.chunked(true);
      }
    } else if (!resp.body && !head && resp.status != 204 && resp.status != 304 &&
               !resp.headers.contains("content-length")) {
      out.content_length(0);
    }
    bhttp::response_serializer<bhttp::buffer_body> sr(out);
    if (has_body) {
      // The first piece of the body goes out with the header, in one write.
      std::optional<std::uint64_t> left = resp.body->length();
      // Sized to the body when it is small; not zeroed.
      std::size_t size = static_cast<std::size_t>(
          std::min<std::uint64_t>(left.value_or(65536), 65536));
      std::unique_ptr<std::uint8_t[]> buf(new std::uint8_t[std::max<std::size_t>(size, 1)]);
      std::span<std::uint8_t> chunk(buf.get(), std::max<std::size_t>(size, 1));
      for (;;) {
        auto got = co_await resp.body->read(chunk);
        if (!got) co_return;  // cannot finish this answer: drop the connection
        if (left) *left -= std::min<std::uint64_t>(*left, *got);
        bool last = *got == 0 || (left && *left == 0);
        out.body().data = *got ? buf.get() : nullptr;
        out.body().size = *got;
        out.body().more = !last;
        auto [wec, wn] = co_await bhttp::async_write(sock, sr, kTuple);
        if (wec == bhttp::error::need_buffer) wec = {};
        if (wec) co_return;
        if (last) break;
      }
    } else {
      out.body().data = nullptr;
      out.body().size = 0;
      out.body().more = false;
      auto [wec, wn] = co_await bhttp::async_write(sock, sr, kTuple);
      if (wec) co_return;
    }
    if (!keep_alive) {
      boost::system::error_code ignored;
      sock.shutdown(tcp::socket::shutdown_send, ignored);
      co_return;
    }
  }
}

class Server final : public Http1Server, public std::enable_shared_from_this<Server> {
 public:
  Server(Executor ex, std::shared_ptr<http::Handler> handler)
      : ex_(ex), acceptor_(ex), handler_(std::move(handler)) {}

  Result<void> listen(std::uint16_t port) {
    boost::system::error_code ec;
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
    acceptor_.open(ep.protocol(), ec);
    if (!ec) acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor_.bind(ep, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return io_error(ec).context("failed to bind port");
    // Port 0 lets the system choose, so the real number is read back from the socket.
    port_ = acceptor_.local_endpoint().port();
    return {};
  }

  // Needs a successful listen first and an object already owned by a shared_ptr, or
  // shared_from_this throws.
  void run() {
    rt::spawn(ex_, [self = shared_from_this()]() -> Task<void> {
      for (;;) {
        auto [ec, sock] = co_await self->acceptor_.async_accept(kTuple);
        if (ec) {
          if (ec == asio::error::operation_aborted) co_return;
          continue;
        }
        rt::spawn(self->ex_, serve(std::move(sock), self->handler_));
      }
    });
  }

  std::uint16_t port() const override { return port_; }

 private:
  Executor ex_;
  tcp::acceptor acceptor_;
  std::shared_ptr<http::Handler> handler_;
  std::uint16_t port_ = 0;
};

}  // namespace

Result<std::shared_ptr<Http1Server>> Http1Server::start(Executor ex,
                                                        std::shared_ptr<http::Handler> handler,
                                                        std::uint16_t port) {
  auto s = std::make_shared<Server>(ex, std::move(handler));
  TARN_CHECK(s->listen(port));
  s->run();
  return std::shared_ptr<Http1Server>(s);
}

}  // namespace tarn::dav::testing
