// The client's side of a connection: requests submitted by callers on any
// executor, bodies pumped by a task per stream.
#include "tarn/http2/client.hpp"

#include "connection.hpp"
#include "errors.hpp"
#include "headers.hpp"
#include "run_on.hpp"
#include "tarn/base/timer.hpp"

#include <fmt/format.h>

#include <atomic>

namespace tarn::http2 {

class ClientConnection final : public detail::Connection {
 public:
  ClientConnection(detail::Strand strand, std::unique_ptr<ByteStream> stream,
                   const Settings& settings)
      : Connection(Role::Client, std::move(strand), std::move(stream), settings),
        ended_(strand_),
        settled_(strand_) {}

  // Runs the connection and keeps its outcome for wait().
  Task<void> run_to_end() {
    auto result = co_await run();
    outcome_ = std::move(result);
    ended_.fire();
    settled_.notify();
  }

  Task<Result<void>> ready(std::chrono::milliseconds limit) {
    // Silence past the limit ends the connection, and with it this wait.
    rt::Deadline deadline(strand_, limit, [this, limit] {
      if (peer_acked_settings() || peer_sent_goaway() || dead_) return;
      record(Error::custom(ErrorKind::TimedOut,
                           fmt::format("the server did not acknowledge our settings within {}",
                                       detail::describe(limit))));
      end();
    });
    for (;;) {
      // A GOAWAY first, even when it came with the acknowledgement: the
      // server let us in only to send us away.
      if (peer_sent_goaway()) co_return peer_goaway_error();
      if (peer_acked_settings()) co_return ok();
      if (outcome_) co_return *outcome_ ? detail::connection_closed() : *outcome_;
      co_await settled_.wait();
    }
  }

  Task<Result<void>> wait() {
    co_await ended_.wait();
    co_return *outcome_;
  }

  void close() {
    // A second close, say close() and then the destructor, must not queue another GOAWAY.
    if (dead_ || closing_) return;
    closing_ = true;
    // Streams already open may still finish; the loops end once nghttp2 wants neither to read nor
    // to write.
    nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, 0, NGHTTP2_NO_ERROR, nullptr, 0);
    want_write();
  }

  Task<Result<http::Response>> request(http::Request request) {
    if (dead_ || closing_) co_return detail::connection_closed();
    std::string scheme = request.scheme.empty() ? "http" : request.scheme;
    std::string target = request.target.empty() ? "/" : request.target;
    detail::NvList nv;
    nv.add(":method", request.method);
    nv.add(":scheme", scheme);
    if (!request.authority.empty()) nv.add(":authority", request.authority);
    nv.add(":path", target);
    nv.add_headers(request.headers);
    auto length = request.body ? request.body->length() : std::optional<std::uint64_t>(0);
    if (length == 0) request.body.reset();
    std::string content_length;
    if (length && *length > 0 && !request.headers.contains("content-length")) {
      content_length = std::to_string(*length);
      nv.add("content-length", content_length);
    }
    nghttp2_data_provider provider = body_provider();
    std::int32_t id = nghttp2_submit_request(session_, nullptr, nv.data(), nv.size(),
                                             request.body ? &provider : nullptr, nullptr);
    if (id < 0) co_return detail::session_error(id);
    auto st = std::make_shared<detail::StreamState>(id, strand_);
    add_stream(st);
    want_write();
    auto self = std::static_pointer_cast<ClientConnection>(shared_from_this());
    if (request.body) rt::spawn(strand_, send_body(self, st, std::move(request.body)));

    while (!st->head_done()) {
      if (st->closed()) co_return st->in_error ? *st->in_error : detail::connection_closed();
      co_await st->head_ready.wait();
    }
    http::Response response;
    response.status = st->status;
    response.headers = st->headers;
    response.body = incoming_body(st);
    co_return response;
  }

 protected:
  void on_head(const std::shared_ptr<detail::StreamState>& st, const nghttp2_frame&) override {
    answered_.store(true, std::memory_order_relaxed);
    st->head_ready.notify();
  }

  void on_incoming_abandoned(detail::StreamState& st) override { reset(st, NGHTTP2_CANCEL); }

  void on_peer_settled() override { settled_.notify(); }

 private:
  Task<void> send_body(std::shared_ptr<ClientConnection> self,
                       std::shared_ptr<detail::StreamState> st, std::unique_ptr<http::Body> body) {
    TaskGuard guard(self);
    co_await pump(std::move(st), std::move(body));
  }

  bool closing_ = false;
  std::optional<Result<void>> outcome_;

 public:
  // Read from any thread.
  std::atomic<bool> answered_{false};

 private:
  detail::Latch ended_;
  detail::Event settled_;  // the peer acknowledged, sent GOAWAY, or the connection ended
};

namespace {
Task<bool> close_now(std::shared_ptr<ClientConnection> conn) {
  conn->close();
  co_return true;
}
}  // namespace

Client::Client(const Executor& ex, std::unique_ptr<ByteStream> stream, Settings settings)
    : conn_(std::make_shared<ClientConnection>(rt::make_strand(ex), std::move(stream), settings)) {
  rt::spawn(conn_->strand(), [conn = conn_]() -> Task<void> { co_await conn->run_to_end(); });
}

Client::~Client() {
  // A moved-from Client has no connection. The close is posted because a destructor cannot wait
  // for the strand.
  if (conn_) asio::post(conn_->strand(), [conn = conn_] { conn->close(); });
}

Client::Client(Client&&) noexcept = default;

Client& Client::operator=(Client&& other) noexcept {
  // Without this test, self-assignment would close the connection in use.
  if (this != &other) {
    if (conn_) asio::post(conn_->strand(), [conn = conn_] { conn->close(); });
    conn_ = std::move(other.conn_);
  }
  return *this;
}

Task<Result<http::Response>> Client::request(http::Request request) {
  auto conn = conn_;  // kept alive here while the caller waits
  co_return co_await detail::run_on(conn->strand(), conn->request(std::move(request)));
}

Task<Result<void>> Client::close() {
  co_await detail::run_on(conn_->strand(), close_now(conn_));
  // Returns only when the run is over, so streams still open delay it.
  co_return co_await wait();
}

Executor Client::executor() const { return conn_->strand(); }

bool Client::answered() const { return conn_->answered_.load(std::memory_order_relaxed); }

Task<Result<void>> Client::ready(std::chrono::milliseconds limit) {
  auto conn = conn_;
  co_return co_await detail::run_on(conn->strand(), conn->ready(limit));
}

Task<Result<void>> Client::wait() {
  auto conn = conn_;
  co_return co_await detail::run_on(conn->strand(), conn->wait());
}

}  // namespace tarn::http2
