#include "upstream.hpp"

#include "tarn/base/timer.hpp"
#include "tarn/http2/server.hpp"
#include "tarn/tunnel/encrypted_stream.hpp"
#include "tarn/tunnel/handshake.hpp"
#include "tarn/tunnel/noise/keys.hpp"
#include "tarn/tunnel/noise_params.hpp"
#include "tarn/tunnel_http2/tunnel_http2.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <future>

namespace tarn::client::testing {

using namespace std::chrono_literals;

const std::uint8_t* pattern_table() {
  // Twice the period, so that any run up to a period long is contiguous.
  static const std::vector<std::uint8_t> table = [] {
    std::vector<std::uint8_t> t(2 * kPatternPeriod);
    // The seed is fixed, so bodies are the same on each run, and not zero, because shifts and XORs
    // would turn zero into zero forever.
    std::uint32_t x = 2463534242u;
    for (std::size_t i = 0; i < kPatternPeriod; ++i) {
      x ^= x << 13, x ^= x >> 17, x ^= x << 5;
      // The second copy lets a read cross the end of the period: three bytes from index
      // kPatternPeriod - 1 are the last byte, then the first two again, with no wrap in the copy.
      t[i] = t[i + kPatternPeriod] = std::uint8_t(x >> 24);
    }
    return t;
  }();
  return table.data();
}

std::string pattern_string(std::uint64_t n) {
  std::string s(n, '\0');
  for (std::uint64_t i = 0; i < n; ++i) s[i] = char(pattern(i));
  return s;
}

namespace {

// N bytes of pattern(), produced only as they are read.
class PatternBody final : public http::Body {
 public:
  PatternBody(std::uint64_t n, bool with_length,
              std::shared_ptr<std::atomic<std::uint64_t>> produced,
              std::shared_ptr<std::atomic<int>> live)
      : n_(n), with_length_(with_length), produced_(std::move(produced)), live_(std::move(live)) {
    ++*live_;
  }
  ~PatternBody() override { --*live_; }
  Task<Result<std::size_t>> read(std::span<std::uint8_t> buf) override {
    std::size_t k = std::size_t(std::min<std::uint64_t>({buf.size(), n_ - at_, kPatternPeriod}));
    std::memcpy(buf.data(), pattern_table() + at_ % kPatternPeriod, k);
    at_ += k;
    *produced_ += k;
    co_return k;
  }
  std::optional<std::uint64_t> length() const override {
    return with_length_ ? std::optional<std::uint64_t>(n_) : std::nullopt;
  }

 private:
  std::uint64_t n_, at_ = 0;
  bool with_length_;
  std::shared_ptr<std::atomic<std::uint64_t>> produced_;
  std::shared_ptr<std::atomic<int>> live_;
};

// Gives 0 if the key is missing, if no digits follow or if the number doesn't fit. Parsing stops
// at the first other character: "/bytes?n=500&chunked" with the key "n=" gives 500.
std::uint64_t number_after(std::string_view text, std::string_view key) {
  auto at = text.find(key);
  if (at == std::string_view::npos) return 0;
  std::uint64_t n = 0;
  auto from = text.data() + at + key.size();
  std::from_chars(from, text.data() + text.size(), n);
  return n;
}

}  // namespace

class Upstream::Handler final : public http::Handler {
 public:
  Handler(Upstream& owner) : owner_(owner) {}

  Task<http::Response> handle(http::Request req) override {
    std::string_view target = req.target;
    std::string_view path = req.path();
    if (path == "/echo" || path == "/hold") {
      if (path == "/hold") {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        while (!owner_.released_->load()) {
          timer.expires_after(5ms);
          co_await timer.async_wait(asio::use_awaitable);
        }
      }
      {
        std::lock_guard lock(owner_.mutex_);
        seen_ = Seen{req.method, req.authority, req.target, req.headers};
      }
      std::vector<std::uint8_t> buf(64 * 1024);
      std::uint64_t size = 0, sum = 0;
      for (;;) {
        auto n = co_await req.body->read(buf);
        if (!n) co_return http::simple_response(500, n.error().to_string());
        if (*n == 0) break;
        for (std::size_t i = 0; i < *n; ++i) sum = sum * 31 + buf[i];
        size += *n;
        *owner_.consumed_ += *n;
      }
      co_return http::simple_response(200, "size=" + std::to_string(size) +
                                               " sum=" + std::to_string(sum));
    }
    if (path == "/bytes") {
      auto n = number_after(target, "n=");
      bool chunked = target.find("chunked") != std::string_view::npos;
      http::Response r;
      if (req.method == "HEAD") {
        r.headers.add("content-length", std::to_string(n));
        co_return r;
      }
      r.body = std::make_unique<PatternBody>(n, !chunked, owner_.produced_, owner_.live_);
      co_return r;
    }
    if (path.starts_with("/status/")) {
      http::Response r;
      r.status = int(number_after(path, "/status/"));
      r.headers.add("etag", "\"v1\"");
      co_return r;
    }
    if (path == "/early") co_return http::simple_response(403, "no");
    co_return http::simple_response(404, "not found");
  }

  // Guarded by the owner's `mutex_`; last_request() copies it out under that lock.
  std::optional<Seen> seen_;

 private:
  Upstream& owner_;
};

Upstream::Upstream(rt::Runtime& runtime, Options options)
    : runtime_(runtime),
      options_(options),
      strand_(asio::make_strand(runtime.executor())),
      produced_(std::make_shared<std::atomic<std::uint64_t>>(0)),
      consumed_(std::make_shared<std::atomic<std::uint64_t>>(0)),
      live_(std::make_shared<std::atomic<int>>(0)),
      released_(std::make_shared<std::atomic<bool>>(false)) {
  handler_ = std::make_shared<Handler>(*this);
  auto keys = tunnel::noise::generate_keypair(tunnel::noise_params()).value();
  static_key_ = tunnel::noise::StaticKey::from_keypair(keys.private_key, keys.public_key).value();
  public_key_ = keys.public_key;
  // Comes last: a connection may be served as soon as the port is open, and serve() uses the
  // handler and the key set above.
  start();
}

Upstream::~Upstream() {
  // Comes before the wait below, because a handler in /hold watches only this flag and could keep
  // its connection from ending.
  released_->store(true);
  stop();
  // Connections end once cut; they use this object to the last.
  std::unique_lock lock(mutex_);
  all_served_.wait(lock, [&] { return serving_ == 0; });
}

void Upstream::start() {
  // Waiting for the posted work keeps the captured references alive and means port() is right once
  // this returns. It must not be called on the strand, which would then wait for itself.
  std::promise<void> done;
  asio::post(strand_, [&] {
    acceptor_ = std::make_unique<asio::ip::tcp::acceptor>(strand_);
    // The first time `port_` is 0 and the system picks a free port, which is stored below. A later
    // start() binds that number again, so existing links can reconnect.
    asio::ip::tcp::endpoint ep(asio::ip::address_v4::loopback(), port_);
    acceptor_->open(ep.protocol());
    // Has to be set before bind(); it lets a restart take the port while old connections are still
    // in TIME_WAIT.
    acceptor_->set_option(asio::ip::tcp::acceptor::reuse_address(true));
    acceptor_->bind(ep);
    acceptor_->listen();
    port_ = acceptor_->local_endpoint().port();
    rt::spawn(strand_, accept_loop(++generation_));
    done.set_value();
  });
  done.get_future().get();
}

void Upstream::stop() {
  std::promise<void> done;
  asio::post(strand_, [&] {
    if (acceptor_) acceptor_->close();
    done.set_value();
  });
  // The acceptor is closed before the connections are cut, or one accepted in between would be
  // missed.
  done.get_future().get();
  cut_connections();
}

void Upstream::cut_connections() {
  std::lock_guard lock(mutex_);
  for (auto fd : connections_) platform::shutdown_socket(fd);
}

Task<void> Upstream::accept_loop(std::uint64_t generation) {
  for (;;) {
    auto [ec, socket] = co_await acceptor_->async_accept(runtime_.executor(),
                                                         asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    // Accepted just before stop() closed the acceptor (and maybe start()
    // made a new one): stop() cut the connections it knew, so this one is
    // cut too, by letting it go.
    if (generation != generation_ || !acceptor_->is_open()) co_return;
    tunnel_http2::set_no_delay(socket);
    // Our own descriptor of the socket, to cut it with; closed when the
    // connection ends, so its number is never reused while in the list.
    auto copy = platform::duplicate_socket(socket.native_handle());
    if (!copy) co_return;
    auto fd = *copy;
    {
      std::lock_guard lock(mutex_);
      connections_.push_back(fd);
      ++serving_;
    }
    rt::spawn(runtime_.executor(), serve(std::move(socket), fd));
  }
}

void Upstream::refuse(std::uint32_t code, std::string reason, bool after_ack) {
  std::lock_guard lock(mutex_);
  refusal_ = Refusal{code, std::move(reason), after_ack};
}

namespace {

void frame_head(std::vector<std::uint8_t>& out, std::size_t length, std::uint8_t type,
                std::uint8_t flags) {
  out.insert(out.end(), {std::uint8_t(length >> 16), std::uint8_t(length >> 8),
                         std::uint8_t(length), type, flags, 0, 0, 0, 0});
}

// Begins a session as a server would, then ends it with a GOAWAY before
// answering anything: the client's preface and SETTINGS read, ours and the
// acknowledgement of its own sent, and the GOAWAY a moment later.
Task<void> refuse_after_ack(std::unique_ptr<http2::ByteStream> stream, std::uint32_t code,
                            std::string reason) {
  constexpr std::size_t kPreface = 24, kFrameHead = 9;
  std::vector<std::uint8_t> in;
  std::vector<std::uint8_t> buf(4096);
  auto need = kPreface + kFrameHead;
  while (in.size() < need) {
    auto n = co_await stream->read_some(buf);
    if (!n || *n == 0) co_return;
    in.insert(in.end(), buf.begin(), buf.begin() + std::ptrdiff_t(*n));
    if (in.size() >= kPreface + kFrameHead) {
      need = kPreface + kFrameHead +
             ((std::size_t(in[24]) << 16) | (std::size_t(in[25]) << 8) | in[26]);
    }
  }
  std::vector<std::uint8_t> out;
  frame_head(out, 0, 0x4, 0);    // SETTINGS
  frame_head(out, 0, 0x4, 0x1);  // SETTINGS, ACK
  if (!co_await stream->write(out)) co_return;
  (void)co_await stream->flush();
  co_await rt::sleep_for(100ms);
  out.clear();
  frame_head(out, 8 + reason.size(), 0x7, 0);  // GOAWAY
  out.insert(out.end(), {0, 0, 0, 0, std::uint8_t(code >> 24), std::uint8_t(code >> 16),
                         std::uint8_t(code >> 8), std::uint8_t(code)});
  out.insert(out.end(), reason.begin(), reason.end());
  if (!co_await stream->write(out)) co_return;
  (void)co_await stream->flush();
  (void)co_await stream->shutdown();
  // Until the client has gone, so that the GOAWAY is not lost to a reset.
  for (;;) {
    auto n = co_await stream->read_some(buf);
    if (!n || *n == 0) co_return;
  }
}

}  // namespace

void Upstream::admit() {
  std::lock_guard lock(mutex_);
  refusal_.reset();
}

Task<void> Upstream::serve(asio::ip::tcp::socket socket, platform::SocketHandle fd) {
  ++*accepted_;
  http2::Settings settings;
  if (options_.stream_budget) settings.stream_budget = options_.stream_budget;
  std::optional<Refusal> refusal;
  {
    std::lock_guard lock(mutex_);
    refusal = refusal_;
  }
  std::unique_ptr<http2::ByteStream> stream;
  if (options_.tunnel) {
    auto responder = tunnel::build_responder(tunnel::noise_params(), *static_key_).value();
    auto transport = co_await tunnel::responder_handshake(socket, "client", std::move(responder));
    if (transport && *transport) {
      stream = tunnel_http2::byte_stream(
          tunnel::EncryptedTcpStream(std::move(socket), std::move(**transport)));
      settings = tunnel_http2::settings(settings);
    }
  } else {
    stream = http2::make_byte_stream(std::move(socket));
  }
  if (stream && refusal && refusal->after_ack) {
    co_await refuse_after_ack(std::move(stream), refusal->code, refusal->reason);
  } else if (stream && refusal) {
    (void)co_await http2::refuse(std::move(stream), refusal->code, refusal->reason, 500ms);
  } else if (stream) {
    std::shared_ptr<http::Handler> handler = handler_;
    if (options_.handler) handler = options_.handler;
    (void)co_await http2::serve(std::move(stream), std::move(handler), "client", settings);
  }
  std::lock_guard lock(mutex_);
  std::erase(connections_, fd);
  platform::close_socket(fd);
  if (--serving_ == 0) all_served_.notify_all();
}

std::shared_ptr<TunnelLink> Upstream::link(LinkOptions options) {
  auto port = port_;
  auto listener = [events = events_](const LinkEvent& e) {
    std::lock_guard lock(events->mutex);
    events->kinds.push_back(e.kind);
  };
  if (options_.tunnel) {
    options.http2 = tunnel_http2::computer_settings();
    return TunnelLink::create(runtime_.executor(),
                              tunnel_connector({asio::ip::address_v4::loopback(), port},
                                               TunnelKeys{public_key_, nullptr}),
                              options, listener);
  }
  TunnelLink::Connector connect = [port]() -> Task<Result<std::unique_ptr<http2::ByteStream>>> {
    return [](std::uint16_t port) -> Task<Result<std::unique_ptr<http2::ByteStream>>> {
      asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
      auto [ec] = co_await socket.async_connect({asio::ip::address_v4::loopback(), port},
                                                asio::as_tuple(asio::use_awaitable));
      if (ec) co_return io_error(ec).context("failed to connect");
      socket.set_option(asio::ip::tcp::no_delay(true));
      co_return http2::make_byte_stream(std::move(socket));
    }(port);
  };
  return TunnelLink::create(runtime_.executor(), connect, options, listener);
}

int Upstream::connections() const {
  std::lock_guard lock(mutex_);
  return serving_;
}

std::vector<LinkEvent::Kind> Upstream::events() const {
  std::lock_guard lock(events_->mutex);
  return events_->kinds;
}

std::optional<Seen> Upstream::last_request() const {
  std::lock_guard lock(mutex_);
  return handler_->seen_;
}

}  // namespace tarn::client::testing
