#include "gateway_session.hpp"

#include "run_on.hpp"
#include "tarn/base/text.hpp"
#include "tarn/client/tunnel_link.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>

#include <fmt/format.h>

#include <array>
#include <limits>

namespace tarn::client::detail {

namespace {

using namespace std::chrono_literals;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// HTTP/1.1 request heads are small; WebDAV clients send a few fields.
constexpr std::uint32_t kHeaderLimit = 64 * 1024;
// Response buffers start here and grow to kResponseBuffer for bodies that
// keep filling them.
constexpr std::size_t kFirstResponseBuffer = 64 * 1024;
constexpr std::size_t kChunkedReadBuffer = 64 * 1024;
// What a closing connection still reads of a request body the client keeps
// sending, so that the answer is not lost to a reset (RFC 9112 section
// 9.6).
constexpr std::size_t kLingerBytes = 4 << 20;
// Request bodies up to this size are read whole before the request goes to
// the device, so that it can be sent again if the device refuses it: XML
// bodies (a few kB) and small files. Larger bodies stream, and a refusal
// of them is answered with 503.
constexpr std::size_t kReplayableBody = 64 * 1024;
constexpr auto kLingerTime = 2s;

// The request body as the HTTP/2 side pulls it: every read hops onto the
// session's strand and reads from the client socket.
class RequestBody final : public http::Body {
 public:
  RequestBody(std::shared_ptr<Session> session, std::uint64_t number,
              std::optional<std::uint64_t> length)
      : session_(std::move(session)), number_(number), length_(length) {}

  Task<Result<std::size_t>> read(std::span<std::uint8_t> buf) override {
    co_return co_await run_on(session_->executor(), session_->read_body(number_, buf));
  }
  std::optional<std::uint64_t> length() const override { return length_; }

 private:
  std::shared_ptr<Session> session_;
  std::uint64_t number_;
  std::optional<std::uint64_t> length_;
};

bool idempotent(std::string_view method) {
  static constexpr std::array<std::string_view, 7> kMethods = {
      "GET", "HEAD", "OPTIONS", "TRACE", "PROPFIND", "PUT", "DELETE"};
  return std::find(kMethods.begin(), kMethods.end(), method) != kMethods.end();
}

std::string hex(std::size_t n) { return fmt::format("{:x}\r\n", n); }

}  // namespace

Session::Session(Strand strand, asio::ip::tcp::socket socket,
                 std::shared_ptr<const SessionConfig> config)
    : executor_(std::move(strand)), socket_(std::move(socket)), config_(std::move(config)) {
  boost::system::error_code ec;
  auto ep = socket_.remote_endpoint(ec);
  if (!ec) peer_ = fmt::format("{}:{}", ep.address().to_string(), ep.port());
  socket_.set_option(asio::ip::tcp::no_delay(true), ec);
}

void Session::close() {
  asio::post(executor_, [self = shared_from_this()] {
    self->closing_ = true;
    boost::system::error_code ignored;
    self->socket_.close(ignored);
  });
}

Task<void> Session::run() {
  auto self = shared_from_this();
  while (!closing_ && co_await serve_one()) {
  }
  if (!closing_) co_await linger_and_close();
  closing_ = true;
  ++number_;  // a body still held by the HTTP/2 side now reads as over
  boost::system::error_code ignored;
  socket_.close(ignored);
}

Task<Result<std::size_t>> Session::read_body(std::uint64_t number, std::span<std::uint8_t> out) {
  auto over = [] { return Error::custom(ErrorKind::ConnectionAborted, "the request is over"); };
  if (number != number_ || closing_ || !parser_) co_return over();
  if (!body_chunked_) {
    if (body_left_ == 0 || out.empty()) co_return std::size_t{0};
    std::size_t want = std::size_t(std::min<std::uint64_t>(out.size(), body_left_));
    // Bytes that came with the head first, then straight from the socket:
    // no copy on the way.
    if (in_.size() > 0) {
      std::size_t n = asio::buffer_copy(asio::buffer(out.data(), want), in_.data());
      in_.consume(n);
      body_left_ -= n;
      upload_.add(n);
      if (body_left_ == 0) upload_.complete();
      co_return n;
    }
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(out.data(), want), kTuple);
    if (number != number_ || closing_) co_return over();
    if (ec) co_return io_error(ec).context("failed to read the request body from the client");
    body_left_ -= n;
    upload_.add(n);
    if (body_left_ == 0) upload_.complete();
    co_return n;
  }
  while (!parser_->is_done()) {
    parser_->get().body().data = out.data();
    parser_->get().body().size = out.size();
    auto [ec, n] = co_await bhttp::async_read_some(socket_, in_, *parser_, kTuple);
    if (number != number_ || closing_) co_return over();
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec) co_return io_error(ec).context("failed to read the request body from the client");
    std::size_t got = out.size() - parser_->get().body().size;
    if (parser_->is_done()) upload_.complete();
    if (got > 0) {
      upload_.add(got);
      co_return got;
    }
  }
  upload_.complete();
  co_return std::size_t{0};
}

Task<bool> Session::serve_one() {
  body_chunked_ = false;
  body_left_ = 0;
  parser_.emplace();
  parser_->header_limit(kHeaderLimit);
  parser_->body_limit(boost::none);
  auto [ec, n] = co_await bhttp::async_read_header(socket_, in_, *parser_, kTuple);
  auto start = std::chrono::steady_clock::now();
  AccessRecord record;
  if (ec) {
    // A client that leaves between requests (or half-way through a head)
    // gets no answer; a head that breaks the rules gets one.
    if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message ||
        ec.category() != bhttp::make_error_code(bhttp::error::end_of_stream).category() ||
        closing_) {
      co_return false;
    }
    parser_.reset();
    int status = ec == bhttp::error::header_limit ? 431 : 400;
    (void)co_await answer_own(
        nullptr, status, fmt::format("tarn cannot read this request: {}\n", ec.message()), record);
    co_return false;
  }
  bool has_body = !parser_->is_done();
  body_chunked_ = has_body && parser_->chunked();
  body_left_ = has_body && !body_chunked_ ? parser_->content_length().value_or(0) : 0;
  // Beast reads no more than the buffer's free room at once; chunked bodies
  // pass through it.
  if (body_chunked_) in_.reserve(kChunkedReadBuffer);
  const auto& head = parser_->get().base();
  record.method = std::string(head.method_string());
  record.target = std::string(head.target());
  auto mapped = map_request(head, config_->mapping);
  if (auto* refusal = std::get_if<Refusal>(&mapped)) {
    bool keep = co_await answer_own(nullptr, refusal->status, std::move(refusal->text), record);
    log(record, start);
    co_return keep;
  }
  auto& request = std::get<ClientRequest>(mapped);
  ++number_;
  if (has_body && request.expect_continue) {
    // The HTTP/2 side pulls the body as soon as the request leaves, so the
    // client may send it now (RFC 9110 section 10.1.1).
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    std::array<asio::const_buffer, 1> b{asio::buffer(kContinue)};
    if (!co_await write_all(b)) co_return false;
  }
  request.request.peer = peer_;
  if (has_body) {
    auto length = parser_->content_length();
    upload_ = CountedTransfer(config_->transfers.get(), transfer_name(record.target), true,
                              length ? std::optional<std::uint64_t>(*length) : std::nullopt);
    request.request.body = std::make_unique<RequestBody>(
        shared_from_this(), number_, length ? std::optional<std::uint64_t>(*length) : std::nullopt);
  }
  Replay replay;
  replay.after_loss = !has_body && idempotent(request.request.method);
  replay.after_refusal = !has_body;
  if (has_body && !body_chunked_ && body_left_ <= kReplayableBody) {
    // Held whole, so that a refused request can go again.
    auto whole = co_await http::read_to_string(*request.request.body, kReplayableBody);
    if (!whole) co_return false;  // the client left half-way through its body
    request.request.body = http::string_body(*whole);
    replay.body = std::move(*whole);
    replay.after_refusal = true;
  }
  auto accept = std::string(request.request.headers.get("accept").value_or(""));
  auto response = co_await config_->upstream->send(std::move(request.request), std::move(replay));
  bool keep;
  if (!response) {
    record.upstream_failed = true;
    auto page = failure_page(response.error(), accept, config_->hints);
    keep = co_await answer_page(&request, std::move(page), record);
  } else {
    keep = co_await answer(request, std::move(response).value(), record);
  }
  upload_.end();
  log(record, start);
  co_return keep&& body_done();
}

void Session::log(AccessRecord& record, std::chrono::steady_clock::time_point start) {
  if (!config_->access_log) return;
  record.elapsed = std::chrono::steady_clock::now() - start;
  config_->access_log(record);
}

Task<bool> Session::answer_own(const ClientRequest* request, int status, std::string text,
                               AccessRecord& record) {
  // Named, not a temporary of the co_await: g++ 12 destroys those twice.
  OwnPage page{status, "text/plain; charset=utf-8", std::move(text), {}};
  co_return co_await answer_page(request, std::move(page), record);
}

Task<bool> Session::answer_page(const ClientRequest* request, OwnPage page, AccessRecord& record) {
  ClientRequest fallback;
  fallback.keep_alive = false;
  const ClientRequest& req = request ? *request : fallback;
  http::Headers headers;
  headers.add("content-type", page.content_type);
  headers.add("content-length", std::to_string(page.body.size()));
  for (auto& [name, value] : page.headers) headers.add(ascii_lowercase(name), std::move(value));
  auto plan = plan_response(page.status, headers, req, !body_done(),
                            config_->contain_pages ? PagePolicy::Gateway : PagePolicy::None);
  record.status = page.status;
  std::array<asio::const_buffer, 2> b{asio::buffer(plan.head), asio::buffer(page.body)};
  bool body = plan.framing != ResponsePlan::Framing::None;
  if (!co_await write_all(std::span(b).first(body ? 2 : 1))) co_return false;
  record.body_bytes = body ? page.body.size() : 0;
  co_return plan.keep_alive;
}

// Writes the answer: the head goes out with the first piece of the body,
// then every piece as it is read, in the planned framing.
Task<bool> Session::answer(const ClientRequest& request, http::Response response,
                           AccessRecord& record) {
  using Framing = ResponsePlan::Framing;
  auto plan = plan_response(response.status, response.headers, request, !body_done(),
                            config_->contain_pages ? PagePolicy::Device : PagePolicy::None);
  record.status = response.status;
  if (plan.framing == Framing::None) {
    std::array<asio::const_buffer, 1> b{asio::buffer(plan.head)};
    co_return co_await write_all(b) && plan.keep_alive;
  }
  if (!response.body) response.body = http::empty_body();
  if (!out_) {
    out_size_ = kFirstResponseBuffer;
    out_.reset(new std::uint8_t[out_size_]);
  }
  static constexpr std::string_view kCrlf = "\r\n";
  static constexpr std::string_view kLastChunk = "0\r\n\r\n";
  CountedTransfer download(
      config_->transfers.get(), transfer_name(record.target), false,
      plan.framing == Framing::Length ? std::optional<std::uint64_t>(plan.length) : std::nullopt);
  std::uint64_t sent = 0;
  bool first = true;
  for (;;) {
    std::size_t want = out_size_;
    if (plan.framing == Framing::Length)
      want = std::size_t(std::min<std::uint64_t>(want, plan.length - sent));
    std::size_t n = 0;
    if (want > 0) {
      auto got = co_await response.body->read(std::span(out_.get(), want));
      if (!got) co_return co_await broken_off(request, first, got.error().to_string(), record);
      n = *got;
    }
    bool end = n == 0;
    if (end && plan.framing == Framing::Length && sent < plan.length) {
      co_return co_await broken_off(request, first, "the body ended before its length", record);
    }
    std::array<asio::const_buffer, 5> b;
    std::size_t count = 0;
    if (first) b[count++] = asio::buffer(plan.head);
    std::string chunk_head;
    if (plan.framing == Framing::Chunked && n > 0) {
      chunk_head = hex(n);
      b[count++] = asio::buffer(chunk_head);
    }
    if (n > 0) b[count++] = asio::buffer(out_.get(), n);
    if (plan.framing == Framing::Chunked && n > 0) b[count++] = asio::buffer(kCrlf);
    if (plan.framing == Framing::Chunked && end) b[count++] = asio::buffer(kLastChunk);
    if (count > 0 && !co_await write_all(std::span(b).first(count))) co_return false;
    sent += n;
    download.add(n);
    record.body_bytes = sent;
    first = false;
    if (end) break;
    if (n == out_size_ && out_size_ < kResponseBuffer) {
      out_size_ = kResponseBuffer;
      out_.reset(new std::uint8_t[out_size_]);
    }
  }
  download.complete();
  co_return plan.keep_alive;
}

// The device's answer stopped short. Before its head left, the client can
// still be told; after, only the connection's end says it.
Task<bool> Session::broken_off(const ClientRequest& request, bool head_unsent, std::string why,
                               AccessRecord& record) {
  if (!head_unsent) co_return false;
  record.upstream_failed = true;
  co_return co_await answer_own(
      &request, 502, fmt::format("tarn: the device's answer broke off: {}\n", why), record);
}

Task<bool> Session::write_all(std::span<const asio::const_buffer> buffers) {
  // Asio's own completion conditions hand the socket at most 64 KiB per
  // system call. Handing it the whole answer buffer (256 KiB while a body
  // streams) takes a quarter of the calls, and wakes a waiting client a
  // quarter as often.
  auto [ec, n] = co_await asio::async_write(
      socket_, buffers,
      [](const boost::system::error_code& err, std::size_t) -> std::size_t {
        return err ? 0 : std::numeric_limits<std::size_t>::max();
      },
      kTuple);
  co_return !ec && !closing_;
}

// Ends the sending direction, then reads what the client still sends for a
// while, so that its unread data does not make the system reset the
// connection before the client has read the answer.
Task<void> Session::linger_and_close() {
  using namespace asio::experimental::awaitable_operators;
  closing_ = true;
  ++number_;
  boost::system::error_code ignored;
  socket_.cancel(ignored);  // a body read of the HTTP/2 side ends as over
  socket_.shutdown(asio::socket_base::shutdown_send, ignored);
  asio::steady_timer timer(executor_, kLingerTime);
  std::array<std::uint8_t, 16384> scratch;
  std::size_t total = 0;
  while (total < kLingerBytes) {
    auto outcome = co_await (socket_.async_read_some(asio::buffer(scratch), kTuple) ||
                             timer.async_wait(kTuple));
    if (outcome.index() == 1) break;
    auto [ec, n] = std::get<0>(outcome);
    if (ec) break;
    total += n;
  }
}

}  // namespace tarn::client::detail
