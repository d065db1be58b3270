#include "tarn/client/tunnel_link.hpp"

#include "run_on.hpp"
#include "tarn/base/event.hpp"
#include "tarn/http2/client.hpp"
#include "tarn/http2/goaway.hpp"
#include "tarn/http2/server.hpp"
#include "tarn/tunnel/connect.hpp"
#include "tarn/tunnel/snowfall.hpp"
#include "tarn/tunnel_http2/tunnel_http2.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include <fmt/format.h>

namespace tarn::client {

using namespace std::chrono_literals;

namespace {

// How long a request that met the end of its connection waits to learn why
// the connection ended. A dead connection tells within moments; one that
// is closing in order may take longer, and is then taken as gone.
constexpr auto kEndReasonWait = 2s;

// Why `client`'s connection ended: its error, or nothing when it ended
// cleanly or has not ended within kEndReasonWait.
Task<std::optional<Error>> end_reason(http2::Client& client) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, kEndReasonWait);
  auto outcome = co_await (client.wait() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (outcome.index() == 1) co_return std::nullopt;
  auto ended = std::get<0>(std::move(outcome));
  if (ended) co_return std::nullopt;
  co_return std::move(ended).error();
}

// Keep-alive and the unacknowledged-data limit make a device that left the
// network without a word show as an error within seconds, not minutes.
void tune_socket(asio::ip::tcp::socket& socket) {
  tunnel_http2::set_no_delay(socket);
  (void)tunnel_http2::set_liveness(socket, tunnel_http2::CLIENT_LIVENESS);
}

// The computer has the memory to move its tunnel in bulk: a socket read or
// write of up to four frames instead of one. 1 GiB down took the gateway
// 6,150 reads and 510 ioctls (asking whether a drained socket had more)
// instead of 19,150 and 17,460, which saves a few percent of its CPU at
// most (0.55-0.58 against 0.59-0.60 s per GB in three rounds, within the
// spread in the next four). 1 GiB up took 4,400 writes instead of 17,500
// (with the larger upload buffers below), which is where the gain is.
constexpr std::size_t kTunnelBulk = 4 * tunnel::MAX_FRAME_CIPHERTEXT;

std::unique_ptr<http2::ByteStream> computer_stream(tunnel::EncryptedTcpStream stream) {
  stream.set_read_most(kTunnelBulk);
  stream.set_write_limit(kTunnelBulk);
  return tunnel_http2::byte_stream(std::move(stream));
}

tunnel::TunnelOptions options_for(const TunnelKeys& keys) {
  tunnel::TunnelOptions options;
  options.server_public_key = keys.device;
  if (keys.computer)
    options.local_private_key = std::span<const std::uint8_t>(keys.computer->private_key);
  return options;
}

Task<Result<std::unique_ptr<http2::ByteStream>>> open_tunnel_stream(
    asio::ip::tcp::endpoint endpoint, TunnelKeys keys,
    std::chrono::milliseconds limit = kConnectTimeout) {
  using namespace asio::experimental::awaitable_operators;
  auto options = options_for(keys);
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto outcome = co_await (tunnel::connect_tunnel(endpoint, options) ||
                           timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (outcome.index() == 1) {
    co_return tunnel::tunnel_error(
        tunnel::TunnelErrc::connect_failed,
        Error::custom(ErrorKind::TimedOut,
                      fmt::format("no answer within {:.3g} s", limit.count() / 1000.0)));
  }
  auto stream = std::get<0>(std::move(outcome));
  if (!stream) co_return std::move(stream).error();
  tune_socket(stream->next_layer());
  co_return computer_stream(std::move(stream).value());
}

}  // namespace

Task<Result<std::unique_ptr<http2::ByteStream>>> tunnel_over(asio::ip::tcp::socket socket,
                                                             TunnelKeys keys) {
  using namespace asio::experimental::awaitable_operators;
  auto options = options_for(keys);
  asio::steady_timer timer(socket.get_executor(), kConnectTimeout);
  auto outcome = co_await (tunnel::open_tunnel(std::move(socket), options) ||
                           timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (outcome.index() == 1) {
    co_return tunnel::tunnel_error(
        tunnel::TunnelErrc::connect_failed,
        Error::custom(ErrorKind::TimedOut,
                      fmt::format("no answer within {} s", kConnectTimeout.count() / 1000)));
  }
  auto stream = std::get<0>(std::move(outcome));
  if (!stream) co_return std::move(stream).error();
  co_return computer_stream(std::move(stream).value());
}

struct TunnelLink::Waits {
  explicit Waits(const asio::strand<Executor>& strand) : attempt_done(strand), retry(strand) {}
  rt::Event attempt_done;
  asio::steady_timer retry;
};

TunnelLink::Connector tunnel_connector(asio::ip::tcp::endpoint endpoint, TunnelKeys keys) {
  return [endpoint, keys = std::move(keys)] { return open_tunnel_stream(endpoint, keys); };
}

DeviceRefusal refusal_of(const Error& error) {
  auto code = error.outer_code();
  if (code.category() != http2::goaway_category()) return DeviceRefusal::none;
  if (code == http2::goaway_error(tunnel_http2::NOT_PAIRED_ERROR_CODE))
    return DeviceRefusal::not_paired;
  if (code == http2::goaway_error(http2::kEnhanceYourCalm)) return DeviceRefusal::busy;
  return DeviceRefusal::other;
}

bool is_silence(const Error& error) {
  auto kind = error.kind();
  return kind == ErrorKind::TimedOut || kind == ErrorKind::NetworkUnreachable ||
         kind == ErrorKind::HostUnreachable;
}

std::shared_ptr<TunnelLink> TunnelLink::create(const Executor& ex, Connector connect,
                                               LinkOptions options, Listener listener) {
  std::shared_ptr<TunnelLink> link(
      new TunnelLink(ex, std::move(connect), std::move(options), std::move(listener)));
  // The link's own coroutines hold `link` while they wait (for the
  // connection to end, for the next attempt), so its count never falls to
  // zero while it is connected or reconnecting. The pointers handed out
  // count apart: when the last of them goes, the link is closed if no one
  // did, and goes when its coroutines have ended.
  TunnelLink* raw = link.get();
  return std::shared_ptr<TunnelLink>(raw, [link = std::move(link)](TunnelLink*) mutable {
    auto last = std::move(link);
    if (last->close_called_) return;
    Executor ex = last->ex_;
    rt::spawn(ex, [](std::shared_ptr<TunnelLink> link) -> Task<void> {
      co_await link->close();
    }(std::move(last)));
  });
}

TunnelLink::TunnelLink(const Executor& ex, Connector connect, LinkOptions options,
                       Listener listener)
    : ex_(ex),
      strand_(asio::make_strand(ex)),
      connect_(std::move(connect)),
      options_(std::move(options)),
      listener_(std::move(listener)),
      waits_(std::make_unique<Waits>(strand_)) {}

TunnelLink::~TunnelLink() = default;

void TunnelLink::emit(LinkEvent event) {
  if (listener_) listener_(event);
}

Task<Result<void>> TunnelLink::open() {
  auto self = shared_from_this();
  auto client = co_await detail::run_on(strand_, current());
  if (!client) co_return std::move(client).error();
  co_return ok();
}

bool TunnelLink::refusal_stands() const {
  return last_error_ && refusal_of(*last_error_) != DeviceRefusal::none &&
         std::chrono::steady_clock::now() < refused_until_;
}

Task<Result<TunnelLink::ClientPtr>> TunnelLink::current() {
  for (;;) {
    if (closed_) co_return Error::msg("the gateway is shutting down", ErrorKind::ConnectionAborted);
    if (client_) co_return client_;
    // What the device said stands until the wait is over: a new tunnel per
    // request would ask it again several times a second.
    if (!connecting_ && refusal_stands()) co_return *last_error_;
    if (!connecting_) {
      co_await attempt();
      if (client_) co_return client_;
      co_return *last_error_;
    }
    co_await waits_->attempt_done.wait();
    if (!connecting_ && !client_ && last_error_) co_return *last_error_;
  }
}

namespace {

// A fresh connection counts once the device has shown that it serves it;
// a GOAWAY before that (a refusal) or silence makes the attempt a failed
// one, with the refusal's code kept for the caller. (Arguments by value:
// the coroutine starts only when awaited.)
Task<Result<std::shared_ptr<http2::Client>>> settle(Executor ex,
                                                    std::unique_ptr<http2::ByteStream> stream,
                                                    LinkOptions options) {
  auto client = std::make_shared<http2::Client>(ex, std::move(stream), options.http2);
  auto ready = co_await client->ready(options.ready_timeout);
  if (!ready) co_return std::move(ready).error();
  co_return client;
}

}  // namespace

Task<Result<void>> probe_tunnel(asio::ip::tcp::endpoint endpoint, TunnelKeys keys,
                                std::chrono::milliseconds limit) {
  auto start = std::chrono::steady_clock::now();
  auto opening = open_tunnel_stream(endpoint, std::move(keys), limit);
  auto stream = co_await std::move(opening);
  if (!stream) co_return std::move(stream).error();
  LinkOptions options;
  options.http2 = tunnel_http2::computer_settings();
  auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  options.ready_timeout = std::max(limit - spent, std::chrono::milliseconds(1));
  // Named: settle() keeps a reference to its executor for as long as it
  // runs, past the end of this statement.
  auto ex = co_await asio::this_coro::executor;
  auto settling = settle(ex, std::move(stream).value(), options);
  auto client = co_await std::move(settling);
  if (!client) co_return std::move(client).error();
  // Let go at once: the client's end sends GOAWAY as it goes.
  co_return ok();
}

Task<void> TunnelLink::attempt() {
  connecting_ = true;
  auto stream = co_await connect_();
  Result<ClientPtr> settled = Error::msg("not connected");
  if (stream) {
    auto settling = settle(ex_, std::move(stream).value(), options_);
    settled = co_await std::move(settling);
  } else {
    settled = std::move(stream).error();
  }
  connecting_ = false;
  if (settled && !closed_) {
    client_ = std::move(settled).value();
    last_error_.reset();
    emit({LinkEvent::Kind::Connected, ever_connected_, std::nullopt, 0ms});
    ever_connected_ = true;
    rt::spawn(strand_, watch(client_));
  } else if (!settled) {
    last_error_ = std::move(settled).error();
    if (refusal_of(*last_error_) != DeviceRefusal::none) note_refusal();
  }
  waits_->attempt_done.notify();
}

void TunnelLink::note_refusal() {
  refusal_wait_ = refusal_wait_ == 0ms ? options_.first_retry
                                       : std::min(refusal_wait_ * 2, options_.max_retry);
  refused_until_ = std::chrono::steady_clock::now() + refusal_wait_;
}

Task<void> TunnelLink::watch(ClientPtr client) {
  auto self = shared_from_this();
  auto ended = co_await client->wait();
  Error why = ended ? Error::msg("the device closed the connection", ErrorKind::ConnectionAborted)
                    : std::move(ended).error();
  // A connection that answered something ends a run of refusals; one that
  // the device sent away before it answered anything is one more of them.
  bool answered = client->answered();
  if (answered) refusal_wait_ = 0ms;
  drop(client, std::move(why), !answered);
}

void TunnelLink::drop(const ClientPtr& client, Error why, bool unanswered) {
  if (client_ != client || closed_) return;  // replaced, dropped or closed already
  client_.reset();
  if (unanswered && refusal_of(why) != DeviceRefusal::none) {
    // Turned away before its first answer: a failed attempt, not a lost
    // connection. The waits go on growing, and the reason stands for the
    // requests that come until the next attempt.
    last_error_ = why;
    note_refusal();
    emit({LinkEvent::Kind::RetryFailed, false, std::move(why), refusal_wait_});
    if (!reconnecting_) rt::spawn(strand_, reconnect_loop(refusal_wait_));
    return;
  }
  emit({LinkEvent::Kind::Lost, false, std::move(why), 0ms});
  if (!reconnecting_) rt::spawn(strand_, reconnect_loop(options_.first_retry));
}

Task<void> TunnelLink::reconnect_loop(std::chrono::milliseconds delay) {
  auto self = shared_from_this();
  reconnecting_ = true;
  while (!closed_ && !client_) {
    waits_->retry.expires_after(delay);
    (void)co_await waits_->retry.async_wait(asio::as_tuple(asio::use_awaitable));
    if (closed_ || client_) break;
    if (connecting_) {
      co_await waits_->attempt_done.wait();
      continue;
    }
    co_await attempt();
    if (client_ || closed_) break;
    delay = std::min(delay * 2, options_.max_retry);
    emit({LinkEvent::Kind::RetryFailed, false, last_error_, delay});
  }
  reconnecting_ = false;
}

namespace {

// Enough of `request` to send it again, with `body` as its body.
http::Request copy_of(const http::Request& request, const std::optional<std::string>& body) {
  http::Request copy;
  copy.method = request.method;
  copy.scheme = request.scheme;
  copy.authority = request.authority;
  copy.target = request.target;
  copy.headers = request.headers;
  copy.peer = request.peer;
  if (body) copy.body = http::string_body(*body);
  return copy;
}

// The answer to a request the device kept refusing.
http::Response busy(const Error& refusal, int attempts) {
  http::Response r;
  r.status = 503;
  r.headers.set("Content-Type", "text/plain; charset=utf-8");
  r.headers.set("Retry-After", "1");
  r.body = http::string_body(fmt::format(
      "tarn: the device is busy and refused the request ({} after {} attempt{}); try again in a "
      "moment\n",
      refusal.to_string(), attempts, attempts == 1 ? "" : "s"));
  return r;
}

}  // namespace

Task<Result<http::Response>> TunnelLink::send(http::Request request, Replay replay) {
  auto self = shared_from_this();
  // Enough to send a bodiless request again.
  std::optional<http::Request> copy;
  if (replay.after_loss) copy.emplace(copy_of(request, std::nullopt));
  auto pause = options_.refused_pause;
  int refusals = 0;
  for (int round = 0;; ++round) {
    auto client = co_await detail::run_on(strand_, current());
    if (!client) co_return std::move(client).error();
    std::optional<http::Request> next;
    if (replay.after_refusal) next.emplace(copy_of(request, replay.body));
    auto response = co_await (*client)->request(std::move(request));
    if (!response && response.error().kind() == ErrorKind::ConnectionRefused) {
      // The stream was refused before anything of it was processed.
      ++refusals;
      if (!next || refusals > options_.refused_retries) co_return busy(response.error(), refusals);
      asio::steady_timer timer(co_await asio::this_coro::executor, pause);
      (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      pause *= 2;
      request = std::move(*next);
      continue;
    }
    if (response || response.error().kind() != ErrorKind::ConnectionAborted) co_return response;
    // The connection ended under the request. A device that stopped
    // answering is said so (and not asked again: it would not answer a
    // second time either); a connection that was merely gone is replaced.
    if (auto why = co_await end_reason(**client); why && is_silence(*why))
      co_return std::move(*why);
    if (!copy) co_return response;
    // The connection was gone before it answered.
    co_await detail::run_on(strand_, [](TunnelLink& link, ClientPtr dead, Error why) -> Task<bool> {
      link.drop(dead, std::move(why));
      co_return true;
    }(*this, *client, response.error()));
    request = std::move(*copy);
    copy.reset();
  }
}

Task<void> TunnelLink::close() {
  auto self = shared_from_this();
  close_called_ = true;
  co_await detail::run_on(strand_, [](TunnelLink& link) -> Task<bool> {
    link.closed_ = true;
    link.waits_->retry.cancel();
    // Closed, not merely let go: the coroutine that watches the connection
    // holds it too, until it ends.
    if (auto client = std::exchange(link.client_, nullptr)) {
      rt::spawn(link.strand_, [](ClientPtr client) -> Task<void> {
        (void)co_await client->close();
      }(std::move(client)));
    }
    link.waits_->attempt_done.notify();
    co_return true;
  }(*this));
}

}  // namespace tarn::client
