#include "support.hpp"

#include "tarn/tunnel/encrypted_stream.hpp"
#include "tarn/tunnel/noise/handshake_state.hpp"
#include "tarn/tunnel/noise_params.hpp"
#include "tarn/tunnel/testing/transport_pair.hpp"
#include "tarn/tunnel_http2/tunnel_http2.hpp"

#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <cstring>

namespace tarn::http2::testing {

namespace {
// The SplitMix64 mixer: neighbouring inputs give unrelated words, so shifted or repeated data
// shows up as a mismatch. The addition comes first because the later steps alone would map 0 to 0.
std::uint64_t splitmix(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ull;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}
}  // namespace

// Works in 8-byte words numbered from offset 0, entering the first one part-way if needed. For
// offset 13 and 10 bytes, it copies 3 bytes from position 5 of word 1, then 7 from the start of
// word 2. Words are copied in host byte order.
void fill_pattern(std::uint64_t offset, std::span<std::uint8_t> out) {
  std::size_t i = 0;
  while (i < out.size()) {
    std::uint64_t word = splitmix((offset + i) / 8);
    std::size_t at = (offset + i) % 8;
    std::size_t n = std::min(out.size() - i, 8 - at);
    std::memcpy(out.data() + i, reinterpret_cast<const std::uint8_t*>(&word) + at, n);
    i += n;
  }
}

void PatternChecker::feed(std::span<const std::uint8_t> data) {
  // Once a mismatch is found the comparison stops, so the first bad offset is kept, but pos_ still
  // counts what arrives.
  if (!mismatch_) {
    expected_.resize(data.size());
    fill_pattern(pos_, expected_);
    if (std::memcmp(expected_.data(), data.data(), data.size()) != 0) {
      auto d = std::mismatch(data.begin(), data.end(), expected_.begin());
      mismatch_ = pos_ + std::uint64_t(d.first - data.begin());
    }
  }
  pos_ += data.size();
}

PatternBody::PatternBody(std::uint64_t size, std::shared_ptr<BodyStats> stats,
                         std::optional<std::uint64_t> fail_at)
    : size_(size), stats_(std::move(stats)), fail_at_(fail_at) {
  if (stats_) ++stats_->live;
}

PatternBody::~PatternBody() {
  if (stats_) --stats_->live;
}

Task<Result<std::size_t>> PatternBody::read(std::span<std::uint8_t> buf) {
  // The failure comes on the read after the last good byte. With fail_at 1000 and 600-byte
  // buffers, reads give 600, then 400, then the error. A fail_at equal to size_ fails in place of
  // a normal end; a larger one never takes effect.
  if (fail_at_ && pos_ >= *fail_at_) co_return Error::msg("pattern body failed");
  std::uint64_t end = fail_at_ ? std::min(size_, *fail_at_) : size_;
  std::size_t n = std::size_t(std::min<std::uint64_t>(buf.size(), end - pos_));
  fill_pattern(pos_, buf.first(n));
  pos_ += n;
  if (stats_) {
    stats_->pulled += n;
    if (n > 0) ++stats_->reads;
  }
  co_return n;
}

std::optional<std::uint64_t> PatternBody::length() const {
  if (size_ == kEndless) return std::nullopt;
  return size_;
}

// The chunk must not be zero, since a read into an empty buffer returns 0 and would pass for the
// end. On an error the total is dropped, but the checker keeps what it was fed.
Task<Result<std::uint64_t>> drain(http::Body& body, PatternChecker* checker, std::size_t chunk) {
  std::vector<std::uint8_t> buf(chunk);
  std::uint64_t total = 0;
  for (;;) {
    auto n = co_await body.read(buf);
    if (!n) co_return std::move(n).error();
    if (*n == 0) co_return total;
    if (checker) checker->feed(std::span(buf).first(*n));
    total += *n;
  }
}

Task<void> Gate::wait() {
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [this](auto handler) {
        tarn::detail::Resumer<> r(std::move(handler));
        {
          // Testing open_ and queueing happen under one lock; otherwise open() could run between
          // them and leave this waiter asleep.
          std::lock_guard lock(mutex_);
          if (!open_) {
            waiters_.push_back(std::move(r));
            return;
          }
        }
        // Reached with the mutex released, so a coroutine that continues from here can use the
        // gate again without deadlock.
        r.resume();
      },
      asio::use_awaitable);
}

void Gate::open() {
  std::vector<tarn::detail::Resumer<>> waiters;
  {
    std::lock_guard lock(mutex_);
    open_ = true;
    // Taking the list out lets the waiters be resumed without the lock, and a wait() that follows
    // a later close() starts a new list. Waiters taken here wake even if the gate closes again at
    // once.
    waiters = std::move(waiters_);
  }
  for (auto& w : waiters) w.resume();
}

void Gate::close() {
  std::lock_guard lock(mutex_);
  open_ = false;
}

Task<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

SlowBody::SlowBody(Plan plan, std::shared_ptr<Gate> release, std::shared_ptr<BodyStats> stats)
    : plan_(plan), release_(std::move(release)), stats_(std::move(stats)) {
  if (stats_) ++stats_->live;
}

SlowBody::~SlowBody() {
  if (stats_) --stats_->live;
}

Task<Result<std::size_t>> SlowBody::read(std::span<std::uint8_t> buf) {
  // The wait happens at most once per body: released_ stays set, so closing the gate afterwards
  // does not stop this body again.
  if (plan_.hang_at && pos_ >= *plan_.hang_at && !released_) {
    co_await release_->wait();
    released_ = true;
  }
  if (pos_ > 0 && plan_.pause.count() > 0) co_await sleep_for(plan_.pause);
  std::uint64_t end = plan_.size;
  // Until the release, a read is cut short at hang_at so that the bytes before it are delivered
  // first and the next read is the one that waits.
  if (plan_.hang_at && !released_) end = std::min(end, *plan_.hang_at);
  std::size_t n = std::size_t(std::min<std::uint64_t>({buf.size(), plan_.chunk, end - pos_}));
  fill_pattern(pos_, buf.first(n));
  pos_ += n;
  if (stats_) {
    stats_->pulled += n;
    if (n > 0) ++stats_->reads;
  }
  co_return n;
}

// Input may be split anywhere, even inside a header, because the progress is kept in skip_, have_
// and want_ between calls. As a template defined here, it can be instantiated only in this source
// file.
template <class F>
void FrameSpy::Parser::feed(std::span<const std::uint8_t> data, F&& on_frame) {
  while (!data.empty()) {
    if (skip_ > 0) {
      std::size_t k = std::min(skip_, data.size());
      skip_ -= k;
      data = data.subspan(k);
      continue;
    }
    std::size_t k = std::min(want_ - have_, data.size());
    std::memcpy(header_ + have_, data.data(), k);
    have_ += k;
    data = data.subspan(k);
    if (have_ < want_) continue;
    // The length is 24 bits, big-endian, and covers the payload without the 9-byte header: 00 01
    // 02 is 258.
    std::size_t length = std::size_t(header_[0]) << 16 | std::size_t(header_[1]) << 8 | header_[2];
    // RST_STREAM: take its error code along with the header.
    if (want_ == 9 && header_[3] == 3 && length == 4) {
      want_ = 13;
      continue;
    }
    on_frame(header_[3], header_[4], std::span<const std::uint8_t>(header_ + 9, want_ - 9));
    // Payload bytes already collected are not skipped twice: a 4-byte RST_STREAM leaves 0 to skip,
    // a 100-byte DATA frame leaves 100.
    skip_ = length - (want_ - 9);
    have_ = 0;
    want_ = 9;
  }
}

FrameSpy::FrameSpy(std::unique_ptr<ByteStream> inner, std::shared_ptr<FrameLog> log)
    : inner_(std::move(inner)), log_(std::move(log)) {}

Task<Result<std::size_t>> FrameSpy::read_some(std::span<std::uint8_t> buf) {
  auto n = co_await inner_->read_some(buf);
  if (n) {
    in_.feed(buf.first(*n), [&](std::uint8_t type, std::uint8_t flags, auto) {
      if (type < FrameLog::kTypes) ++log_->received[type];
      // Type 6 is PING and flag bit 0 is its ACK.
      if (type == 6 && (flags & 1)) ++log_->ping_acks_received;
    });
  }
  co_return n;
}

Task<Result<void>> FrameSpy::write(std::span<const std::uint8_t> buf) {
  out_.feed(buf, [&](std::uint8_t type, std::uint8_t flags, std::span<const std::uint8_t> extra) {
    if (type < FrameLog::kTypes) ++log_->sent[type];
    if (type == 6 && (flags & 1)) ++log_->ping_acks_sent;
    if (type == 3 && extra.size() == 4 && extra[0] == 0 && extra[1] == 0 && extra[2] == 0 &&
        extra[3] < 16) {
      ++log_->rst_codes_sent[extra[3]];
    }
  });
  ++log_->writes_begun;
  auto written = co_await inner_->write(buf);
  ++log_->writes_ended;
  co_return written;
}

Task<Result<void>> FrameSpy::flush() {
  ++log_->writes_begun;
  auto flushed = co_await inner_->flush();
  ++log_->writes_ended;
  co_return flushed;
}

Task<Result<std::size_t>> Cuttable::read_some(std::span<std::uint8_t> buf) {
  for (;;) {
    if (*state_ == Open) {
      auto n = co_await inner_->read_some(buf);
      if (*state_ == Open || !n) co_return n;
      continue;  // arrived after the cut: lost
    }
    if (*state_ == Broken || cancelled_)
      co_return Error::custom(ErrorKind::ConnectionReset, "link broken");
    co_await sleep_for(5ms);
  }
}

Task<Result<void>> Cuttable::write(std::span<const std::uint8_t> buf) {
  if (*state_ == Deaf) co_return co_await inner_->write(buf);
  if (*state_ == Silent) co_return ok();
  if (*state_ == Broken) co_return Error::custom(ErrorKind::ConnectionReset, "link broken");
  co_return co_await inner_->write(buf);
}

Task<Result<void>> Cuttable::flush() {
  // The empty write borrows write()'s outcome for the state: success when Silent, an error when
  // Broken.
  if (*state_ != Open && *state_ != Deaf) co_return co_await write({});
  co_return co_await inner_->flush();
}

Task<Result<void>> Cuttable::shutdown() {
  // Deaf is included here, unlike in flush(): the empty write reaches the inner stream but the
  // shutdown does not, so the peer sees no orderly end.
  if (*state_ != Open) co_return co_await write({});
  co_return co_await inner_->shutdown();
}

std::string TestHandler::last_error() const {
  std::lock_guard lock(mutex_);
  return last_error_;
}

void TestHandler::set_last_error(std::string e) {
  std::lock_guard lock(mutex_);
  last_error_ = std::move(e);
}

Task<http::Response> TestHandler::handle(http::Request req) {
  struct Finished {
    std::atomic<int>& n;
    ~Finished() { ++n; }
  } finished_guard{finished};
  std::string_view path = req.path();
  auto number_after = [&](std::string_view prefix) {
    return std::stoull(std::string(path.substr(prefix.size())));
  };
  if (path == "/hello") {
    auto x = req.headers.get("x-test").value_or("");
    co_return http::simple_response(200, "hello " + req.method + " " + req.target + " " + req.peer +
                                             " " + std::string(x));
  }
  if (path.starts_with("/pattern/")) {
    http::Response r;
    r.body = std::make_unique<PatternBody>(number_after("/pattern/"));
    co_return r;
  }
  if (path == "/endless") {
    http::Response r;
    r.body = std::make_unique<PatternBody>(kEndless, download);
    co_return r;
  }
  if (path.starts_with("/fail/")) {
    http::Response r;
    r.body = std::make_unique<PatternBody>(kEndless, download, number_after("/fail/"));
    co_return r;
  }
  if (path == "/wait") {
    for (int i = 0; i < 10000 && !released; ++i) co_await sleep_for(1ms);
    co_return http::simple_response(200, released ? "released" : "timed out");
  }
  if (path == "/stuck") {
    http::Response r;
    r.body = std::make_unique<SlowBody>(
        SlowBody::Plan{.size = 2000, .chunk = 1000, .hang_at = 1000}, stuck_gate, download);
    co_return r;
  }
  if (path == "/panic") panic("handler panic");
  if (path == "/echo") {
    http::Response r;
    r.body = std::move(req.body);
    co_return r;
  }
  if (path == "/check") {
    PatternChecker checker;
    auto n = co_await drain(*req.body, &checker);
    if (!n) {
      set_last_error(n.error().to_string());
      co_return http::simple_response(500, n.error().to_string());
    }
    if (checker.mismatch()) {
      co_return http::simple_response(400, "mismatch at " + std::to_string(*checker.mismatch()));
    }
    co_return http::simple_response(200, "ok " + std::to_string(*n));
  }
  if (path == "/ignore") {
    co_await ignore_gate.wait();
    co_return http::simple_response(200, "ignored");
  }
  if (path == "/trickle") {
    std::vector<std::uint8_t> buf(16384);
    for (;;) {
      if (credit < buf.size()) {
        co_await sleep_for(1ms);
        continue;
      }
      auto n = co_await req.body->read(buf);
      if (!n) {
        set_last_error(n.error().to_string());
        co_return http::simple_response(500, n.error().to_string());
      }
      if (*n == 0) break;
      credit -= *n;
      consumed += *n;
    }
    co_return http::simple_response(200, "read " + std::to_string(consumed.load()));
  }
  co_return http::simple_response(404);
}

std::uint64_t settled(const std::atomic<std::uint64_t>& value) {
  std::uint64_t last = value;
  for (int still = 0, round = 0; still < 10 && round < 500; ++round) {
    std::this_thread::sleep_for(10ms);
    std::uint64_t now = value;
    still = now == last ? still + 1 : 0;
    last = now;
  }
  return last;
}

std::string transport_name(const ::testing::TestParamInfo<Transport>& info) {
  return info.param == Transport::Tcp ? "Tcp" : "Tunnel";
}

// Port 0 lets the system pick a free port. The settings members are initialised from settings(),
// which reads transport_, so they must stay declared after it.
Loopback::Loopback(rt::Runtime& runtime, Transport transport)
    : runtime_(runtime),
      transport_(transport),
      acceptor_(runtime.executor(), tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {}

Loopback::Ends Loopback::pair() {
  tcp::socket client(runtime_.executor());
  client.connect(acceptor_.local_endpoint());
  tcp::socket server = acceptor_.accept(runtime_.executor());
  tunnel_http2::set_no_delay(server);
  tunnel_http2::set_no_delay(client);
  Ends ends;
  ends.peer = server.remote_endpoint().address().to_string() + ":" +
              std::to_string(server.remote_endpoint().port());
  ends.client_fd = client.native_handle();
  ends.server_fd = server.native_handle();
  if (transport_ == Transport::Tcp) {
    ends.server = make_byte_stream(std::move(server));
    ends.client = make_byte_stream(std::move(client));
  } else {
    auto [initiator, responder] = tarn::testing::transport_pair();
    ends.server = tunnel_http2::byte_stream(
        tunnel::EncryptedTcpStream(std::move(server), std::move(responder)));
    ends.client = tunnel_http2::byte_stream(
        tunnel::EncryptedTcpStream(std::move(client), std::move(initiator)));
  }
  return ends;
}

Settings Loopback::settings() const {
  return transport_ == Transport::Tunnel ? tunnel_http2::settings() : Settings{};
}

std::future<Result<void>> Loopback::serve(std::unique_ptr<ByteStream> stream, std::string peer,
                                          std::shared_ptr<http::Handler> handler,
                                          std::string computer) {
  auto done = std::make_shared<std::promise<Result<void>>>();
  auto future = done->get_future();
  rt::spawn(runtime_.executor(),
            [done, stream = std::move(stream), handler, peer, settings = server_settings,
             computer = std::move(computer)]() mutable -> Task<void> {
              done->set_value(co_await http2::serve(std::move(stream), handler, peer, settings,
                                                    std::move(computer)));
            });
  return future;
}

Client Loopback::client(std::shared_ptr<http::Handler> handler,
                        std::future<Result<void>>* outcome) {
  auto ends = pair();
  auto f = serve(std::move(ends.server), ends.peer, std::move(handler));
  // Without an outcome the future is simply dropped; one that comes from a promise does not block
  // in its destructor, so serving goes on.
  if (outcome) *outcome = std::move(f);
  return Client(runtime_.executor(), std::move(ends.client), client_settings);
}

http::Request make_request(std::string method, std::string target,
                           std::unique_ptr<http::Body> body) {
  http::Request r;
  r.method = std::move(method);
  r.target = std::move(target);
  r.authority = "device";
  if (body) r.body = std::move(body);
  return r;
}

}  // namespace tarn::http2::testing
