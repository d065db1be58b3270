// The server's side of a connection: one task per request stream.
#include "tarn/http2/server.hpp"

#include "connection.hpp"
#include "errors.hpp"
#include "headers.hpp"
#include "run_on.hpp"

#include "tarn/base/timer.hpp"

#include <fmt/format.h>
#include <boost/asio/post.hpp>

#include <vector>

namespace tarn::http2 {

namespace detail {
namespace {

// Whether a response to `method` with `status` carries a body (RFC 9110
// sections 6.4.1 and 9.3.2).
bool response_has_body(std::string_view method, int status) {
  return method != "HEAD" && status >= 200 && status != 204 && status != 304;
}

class ServerConnection final : public Connection {
 public:
  ServerConnection(Strand strand, std::unique_ptr<ByteStream> stream, const Settings& settings,
                   std::shared_ptr<http::Handler> handler, std::string peer)
      : Connection(Role::Server, std::move(strand), std::move(stream), settings),
        handler_(std::move(handler)),
        peer_(std::move(peer)) {}

  // Runs `conn`, holding it for as long as it runs; its streams take their
  // places for `computer`.
  static Task<Result<void>> run_shared(std::shared_ptr<ServerConnection> conn,
                                       std::string computer) {
    if (StreamBudget* budget = conn->settings_.stream_budget) {
      std::weak_ptr<ServerConnection> weak = conn;
      conn->share_ = budget->join(std::move(computer), [weak, strand = conn->strand_] {
        asio::post(strand, [weak] {
          if (auto c = weak.lock()) c->places_wanted();
        });
      });
    }
    co_return co_await conn->run();
  }

 protected:
  void on_open(std::int32_t id) override {
    StreamBudget* budget = settings_.stream_budget;
    if (budget && !budget->try_take(*share_)) {
      // Refused before anything of it is processed: the peer may retry it.
      TARN_DEBUG(kTarget,
                 "stream {}: no stream place for this connection ({} of {} taken, {} by it)", id,
                 budget->in_use(), budget->places(), share_->held());
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_REFUSED_STREAM);
      want_write();
      // Only refusals for want of a place count: a peer beyond its own
      // share is held back by max_concurrent_streams, or, when it reads
      // nothing, by the PING and write deadlines.
      if (share_->held() < budget->per_connection()) count_refusal();
      return;
    }
    add_stream(std::make_shared<StreamState>(id, strand_, budget, share_));
  }

  void on_head(const std::shared_ptr<StreamState>& st, const nghttp2_frame&) override {
    auto self = std::static_pointer_cast<ServerConnection>(shared_from_this());
    rt::spawn(strand_, self->serve_request(self, st));
  }

  void on_incoming_abandoned(StreamState& st) override {
    // Once the response is complete the rest of the request is not wanted;
    // until then its DATA is consumed as it arrives.
    if (st.out_done()) reset(st, NGHTTP2_NO_ERROR);
  }

 private:
  Task<void> serve_request(std::shared_ptr<ServerConnection> self,
                           std::shared_ptr<StreamState> st) {
    TaskGuard guard(self);
    bool answered = false;
    struct Unanswered {
      ServerConnection& c;
      StreamState& st;
      bool& answered;
      ~Unanswered() {
        if (!answered) c.reset(st, NGHTTP2_INTERNAL_ERROR);
      }
    } unanswered{*this, *st, answered};

    http::Request request;
    request.method = st->method;
    request.scheme = st->scheme;
    request.authority = st->authority;
    request.target = st->path;
    request.headers = st->headers;
    request.peer = peer_;
    request.body = incoming_body(st);
    http::Response response = co_await handler_->handle(std::move(request));
    if (gone(*st)) co_return;

    if (!response_has_body(st->method, response.status)) response.body.reset();
    auto length = response.body ? response.body->length() : std::optional<std::uint64_t>(0);
    if (length == 0) response.body.reset();
    std::string status = std::to_string(response.status);
    std::string content_length;
    NvList nv;
    nv.add(":status", status);
    nv.add_headers(response.headers);
    if (length && !response.headers.contains("content-length") &&
        response_has_body(st->method, response.status)) {
      content_length = std::to_string(*length);
      nv.add("content-length", content_length);
    }
    nghttp2_data_provider provider = body_provider();
    int rv = nghttp2_submit_response(session_, st->id, nv.data(), nv.size(),
                                     response.body ? &provider : nullptr);
    if (rv != 0) {
      TARN_DEBUG(kTarget, "stream {}: {}", st->id, session_error(rv).to_string());
      co_return;
    }
    answered = true;
    want_write();
    if (response.body) co_await pump(st, std::move(response.body));
  }

  std::shared_ptr<http::Handler> handler_;
  std::string peer_;
};

}  // namespace
}  // namespace detail

Task<Result<void>> serve(std::unique_ptr<ByteStream> stream, std::shared_ptr<http::Handler> handler,
                         std::string peer, Settings settings, std::string computer) {
  auto strand = rt::make_strand(co_await asio::this_coro::executor);
  auto conn = std::make_shared<detail::ServerConnection>(strand, std::move(stream), settings,
                                                         std::move(handler), std::move(peer));
  // Named rather than a temporary of the co_await: g++ 12 destroys such
  // temporaries twice when a suspended frame is destroyed (GCC PR 100611).
  auto running = detail::run_on(strand, detail::ServerConnection::run_shared(std::move(conn),
                                                                             std::move(computer)));
  co_return co_await std::move(running);
}

namespace {

void put_frame_head(std::vector<std::uint8_t>& out, std::size_t length, std::uint8_t type) {
  out.push_back(std::uint8_t(length >> 16));
  out.push_back(std::uint8_t(length >> 8));
  out.push_back(std::uint8_t(length));
  out.push_back(type);
  out.push_back(0);             // flags
  out.insert(out.end(), 4, 0);  // stream 0
}

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(std::uint8_t(v >> shift));
}

}  // namespace

static_assert(kEnhanceYourCalm == NGHTTP2_ENHANCE_YOUR_CALM);
static_assert(kInadequateSecurity == NGHTTP2_INADEQUATE_SECURITY);

Task<Result<void>> refuse(std::unique_ptr<ByteStream> stream, std::uint32_t error_code,
                          std::string reason, std::chrono::milliseconds linger) {
  // The debug data fits one frame of the smallest size a peer must take.
  if (reason.size() > 1024) reason.resize(1024);
  std::vector<std::uint8_t> frames;
  put_frame_head(frames, 0, NGHTTP2_SETTINGS);
  put_frame_head(frames, 8 + reason.size(), NGHTTP2_GOAWAY);
  put_u32(frames, 0);  // no stream was processed
  put_u32(frames, error_code);
  frames.insert(frames.end(), reason.begin(), reason.end());
  // Run on one strand, so that the deadline's cancel never races the read.
  // Named rather than a temporary of the co_await (GCC PR 100611).
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto running = detail::run_on(
      strand,
      [](std::unique_ptr<ByteStream> stream, std::vector<std::uint8_t> frames,
         std::chrono::milliseconds linger) -> Task<Result<void>> {
        TARN_CO_CHECK(co_await stream->write(frames));
        TARN_CO_CHECK(co_await stream->shutdown());
        if (linger.count() <= 0) co_return ok();
        auto& s = *stream;
        rt::Deadline deadline(co_await asio::this_coro::executor, linger, [&s] { s.cancel(); });
        std::vector<std::uint8_t> sink(4096);
        for (;;) {
          auto n = co_await stream->read_some(sink);
          if (!n || *n == 0) co_return ok();  // gone, or lingered long enough
        }
      }(std::move(stream), std::move(frames), linger));
  co_return co_await std::move(running);
}

}  // namespace tarn::http2
