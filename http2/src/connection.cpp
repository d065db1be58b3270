#include "connection.hpp"
#include "tarn/http2/goaway.hpp"

#include "errors.hpp"
#include "run_on.hpp"

#include "tarn/base/text.hpp"
#include "tarn/base/timer.hpp"

#include <algorithm>

namespace tarn::http2::detail {

namespace {

// A stream's incoming body as a handler (or a client's caller) reads it.
// Reads hop onto the connection's strand when called from elsewhere.
class IncomingBody final : public http::Body {
 public:
  IncomingBody(std::shared_ptr<Connection> conn, std::shared_ptr<StreamState> st)
      : conn_(std::move(conn)), st_(std::move(st)) {}

  ~IncomingBody() override {
    asio::post(conn_->strand(), [conn = conn_, st = st_] { conn->drop_incoming(*st); });
  }

  Task<Result<std::size_t>> read(std::span<std::uint8_t> buf) override {
    co_return co_await run_on(conn_->strand(), conn_->read_incoming(*st_, buf));
  }

  std::optional<std::uint64_t> length() const override {
    auto v = st_->headers.get("content-length");
    if (!v) return std::nullopt;
    return parse_decimal<std::uint64_t>(*v);
  }

 private:
  std::shared_ptr<Connection> conn_;
  std::shared_ptr<StreamState> st_;
};

}  // namespace

Connection::Connection(Role role, Strand strand, std::unique_ptr<ByteStream> stream,
                       const Settings& settings)
    : role_(role),
      strand_(std::move(strand)),
      settings_(settings),
      stream_(std::move(stream)),
      tracker_(role == Role::Server ? NGHTTP2_CLIENT_MAGIC_LEN : 0),
      write_wanted_(strand_),
      written_(strand_),
      loop_ended_(strand_),
      watch_timer_(strand_, Clock::time_point::max()),
      read_pause_(strand_),
      tasks_done_(strand_) {
  session_ = new_session(role, this);
}

Connection::~Connection() { nghttp2_session_del(session_); }

Task<Result<void>> Connection::run() {
  std::vector<nghttp2_settings_entry> iv = {
      {NGHTTP2_SETTINGS_MAX_FRAME_SIZE, settings_.max_frame_size},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, settings_.stream_window},
  };
  if (role_ == Role::Server) {
    iv.push_back({NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, settings_.max_concurrent_streams});
  } else {
    iv.push_back({NGHTTP2_SETTINGS_ENABLE_PUSH, 0});
  }
  int rv = nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, iv.data(), iv.size());
  connection_window_ = settings_.connection_window;
  if (rv == 0) {
    rv = nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0,
                                               std::int32_t(connection_window_));
  }
  if (rv != 0) co_return session_error(rv);

  last_received_ = Clock::now();
  start_loop(&Connection::write_loop);
  start_loop(&Connection::watch_loop);
  co_await read_loop();
  // After a GOAWAY the writer still sends what is left; when it ends, it
  // ends the connection and with it the watcher.
  while (loops_ > 0) co_await loop_ended_.wait();
  end();
  fail_streams();
  while (tasks_ > 0) co_await tasks_done_.wait();

  if (!error_ && peer_goaway_code_ != NGHTTP2_NO_ERROR) error_ = peer_goaway_error();
  if (error_) co_return *error_;
  {
    // The peer may be gone already, or take nothing more: the last bytes
    // are waited for as long as a peer that gives no sign is, then the
    // stream is let go.
    std::optional<rt::Deadline> deadline;
    if (settings_.ping_timeout.count() > 0) {
      deadline.emplace(strand_, settings_.ping_timeout, [this] { stream_->cancel(); });
    }
    (void)co_await stream_->shutdown();
  }
  co_return ok();
}

Task<void> Connection::read_loop() {
  // Not zeroed when it changes size: the size flips with every request
  // on a connection that carries one at a time.
  std::unique_ptr<std::uint8_t[]> storage;
  std::span<std::uint8_t> buf;
  while (!dead_) {
    // A peer that sends requests faster than it reads what they are
    // answered with (refusals, resets, response heads) would have nghttp2
    // queue frames for it without end: the next read waits while the
    // queue is long. A peer that never reads then goes silent to us, and
    // the PING deadline ends it.
    while (!dead_ && nghttp2_session_get_outbound_queue_size(session_) > kMaxQueuedFrames) {
      co_await written_.wait();
    }
    // A peer refused stream after stream waits out the second.
    while (!dead_ && refusals_ >= kRefusalsPerSecond &&
           Clock::now() < refusal_second_ + std::chrono::seconds(1)) {
      read_pause_.expires_at(refusal_second_ + std::chrono::seconds(1));
      co_await read_pause_.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    if (dead_) break;
    std::size_t size = streams_.empty() ? settings_.idle_read_buffer : settings_.read_buffer;
    if (buf.size() != size) {
      storage.reset();
      storage = std::make_unique_for_overwrite<std::uint8_t[]>(size);
      buf = std::span(storage.get(), size);
    }
    auto n = co_await stream_->read_some(buf);
    if (dead_) break;
    if (!n) {
      record(std::move(n).error().context("failed to read from the connection"));
      end();
      break;
    }
    if (*n == 0) {
      if (!tracker_.clean_end()) {
        record(Error::custom(ErrorKind::UnexpectedEof, "connection closed inside a frame"));
      }
      end();
      break;
    }
    last_received_ = Clock::now();
    tracker_.feed(buf.data(), *n);
    auto rv = nghttp2_session_mem_recv(session_, buf.data(), *n);
    if (rv < 0) {
      record(session_error(int(rv)));
      end();
      break;
    }
    if (dead_) break;
    want_write();
    // After a GOAWAY that ends the session the writer sends what is left
    // and then ends the connection.
    if (!nghttp2_session_want_read(session_)) break;
  }
}

Task<void> Connection::write_loop() {
  while (!dead_) {
    if (!nghttp2_session_want_write(session_)) {
      if (!nghttp2_session_want_read(session_)) break;
      if (streams_.empty()) gather_.release();  // an idle connection holds no output buffer
      co_await write_wanted_.wait();
      continue;
    }
    gather_.reserve(settings_.write_batch);
    int rv = nghttp2_session_send(session_);
    if (rv != 0) {
      record(session_error(rv));
      break;
    }
    if (dead_) break;
    if (gather_.empty()) {
      // Wanted to write but made no frame: the frames left wait for data,
      // or, once the session is over, will never go.
      if (!nghttp2_session_want_read(session_)) break;
      co_await write_wanted_.wait();
      continue;
    }
    writing_since_ = Clock::now();
    if (streams_.empty() && settings_.idle_write_timeout.count() > 0) {
      watch_by(*writing_since_ + settings_.idle_write_timeout);
    }
    auto written = co_await stream_->write(gather_.bytes());
    gather_.clear();
    if (written && !nghttp2_session_want_write(session_)) written = co_await stream_->flush();
    written_.notify();
    writing_since_.reset();
    if (dead_) break;
    if (!written) {
      record(std::move(written).error().context("failed to write to the connection"));
      break;
    }
  }
  end();
}

void Connection::start_loop(Task<void> (Connection::*loop)()) {
  ++loops_;
  rt::spawn(strand_, [self = shared_from_this(), loop]() -> Task<void> {
    struct Ended {
      Connection& c;
      ~Ended() {
        --c.loops_;
        c.loop_ended_.notify();
      }
    } ended{*self};
    co_await ((*self).*loop)();
  });
}

Task<void> Connection::watch_loop() {
  while (!dead_) {
    auto next = watch(Clock::now());
    if (dead_) break;
    watch_timer_.expires_at(next);
    co_await watch_timer_.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

void Connection::watch_by(Clock::time_point t) {
  if (!dead_ && t < watch_timer_.expiry()) watch_timer_.expires_at(t);
}

Clock::time_point Connection::watch(Clock::time_point now) {
  auto next = Clock::time_point::max();
  const auto ping_after = settings_.ping_after;
  const auto ping_timeout = settings_.ping_timeout;
  if (ping_after.count() > 0 && ping_timeout.count() > 0) {
    if (ping_sent_) {
      // Any frame shows the peer is there; its ACK may queue behind them.
      auto deadline = std::max(*ping_sent_, last_received_) + ping_timeout;
      if (now >= deadline) {
        streams_error_ = peer_silent(ping_timeout);
        record(*streams_error_);
        end();
        return next;
      }
      next = deadline;
    } else if (!streams_.empty()) {
      auto heard = std::max(last_received_, busy_since_);
      if (now - heard >= ping_after) {
        int rv = nghttp2_submit_ping(session_, NGHTTP2_FLAG_NONE, nullptr);
        if (rv != 0) {
          record(session_error(rv));
          end();
          return next;
        }
        ping_sent_ = now;
        want_write();
        next = now + ping_timeout;
      } else {
        next = heard + ping_after;
      }
    }
  }
  const auto idle_write_timeout = settings_.idle_write_timeout;
  if (idle_write_timeout.count() > 0 && writing_since_ && streams_.empty()) {
    auto deadline = std::max(*writing_since_, idle_since_) + idle_write_timeout;
    if (now >= deadline) {
      record(write_stalled(idle_write_timeout));
      end();
      return next;
    }
    next = std::min(next, deadline);
  }
  const auto stall_timeout = settings_.stall_timeout;
  if (stall_timeout.count() > 0) {
    std::vector<std::shared_ptr<StreamState>> stalled;
    for (auto& [id, st] : streams_) {
      if (st->ended()) continue;
      auto since = Clock::time_point::max();
      if (st->in_waiting()) since = st->in_progress;
      if (st->out_active) since = std::min(since, st->out_progress);
      if (since == Clock::time_point::max()) continue;
      if (now - since >= stall_timeout) {
        stalled.push_back(st);
      } else {
        next = std::min(next, since + stall_timeout);
      }
    }
    for (auto& st : stalled) {
      TARN_DEBUG(kTarget, "stream {}: no progress for {}, reset", st->id, describe(stall_timeout));
      give_up(*st, stream_stalled(stall_timeout));
    }
  }
  return std::min(next, yield_places(now));
}

Clock::time_point Connection::idle_since(const StreamState& st) {
  auto since = Clock::time_point::max();
  if (!st.head_done()) since = st.opened;  // its request head is still arriving
  if (st.in_waiting()) since = std::min(since, st.in_progress);
  // Bytes wait for the peer's window (or for it to read the connection);
  // an empty ring waits for our own body.
  if (st.out_active && !st.out.empty()) since = std::min(since, st.out_progress);
  return since;
}

Clock::time_point Connection::yield_places(Clock::time_point now) {
  const auto yield_after = settings_.yield_after;
  StreamBudget* budget = settings_.stream_budget;
  auto next = Clock::time_point::max();
  if (!share_ || !budget || yield_after.count() <= 0 || streams_.empty() || !budget->claimed(now)) {
    return next;
  }
  // While claims stand, streams that stop moving are looked at again
  // within yield_after.
  next = now + yield_after;
  if (!budget->wanted(*share_, now)) return next;
  std::vector<std::shared_ptr<StreamState>> idle;
  for (auto& [id, st] : streams_) {
    if (st->ended()) continue;
    auto since = idle_since(*st);
    if (since == Clock::time_point::max()) continue;
    if (now - since >= yield_after) {
      idle.push_back(st);
    } else {
      next = std::min(next, since + yield_after);
    }
  }
  if (!idle.empty() && writing_since_ && now - *writing_since_ >= yield_after) {
    // A stream's place comes back once its reset is sent, and a peer that
    // has taken nothing written for as long would never take the resets:
    // the connection ends, and its places with it.
    streams_error_ = peer_took_nothing(yield_after);
    record(*streams_error_);
    end();
    return Clock::time_point::max();
  }
  for (auto& st : idle) {
    TARN_DEBUG(kTarget, "stream {}: no progress for {} while places are claimed, reset", st->id,
               describe(yield_after));
    give_up(*st, stream_yielded(yield_after));
  }
  return next;
}

void Connection::watch_yield(Clock::time_point since) {
  StreamBudget* budget = settings_.stream_budget;
  if (share_ && budget && settings_.yield_after.count() > 0 && budget->claimed(since)) {
    watch_by(since + settings_.yield_after);
  }
}

void Connection::give_up(StreamState& st, Error why) {
  // Unread bytes are dropped with the stream: a reader must not take the
  // rest of the body for its end.
  std::size_t unread = st.in.size();
  if (!st.in_error && (!st.in_ended() || unread > 0)) st.in_error = std::move(why);
  st.in.clear();
  st.incoming_dropped();
  if (unread > 0) nghttp2_session_consume(session_, st.id, unread);
  reset(st, NGHTTP2_CANCEL);
  st.head_ready.notify();
  st.in_ready.notify();
  st.out_space.notify();
}

void Connection::became_idle() {
  idle_since_ = Clock::now();
  if (writing_since_ && settings_.idle_write_timeout.count() > 0) {
    watch_by(idle_since_ + settings_.idle_write_timeout);
  }
}

void Connection::count_refusal() {
  auto now = Clock::now();
  if (now - refusal_second_ >= std::chrono::seconds(1)) {
    refusal_second_ = now;
    refusals_ = 0;
  }
  ++refusals_;
}

void Connection::end() {
  if (dead_) return;
  dead_ = true;
  stream_->cancel();
  write_wanted_.notify();
  written_.notify();
  watch_timer_.cancel();
  read_pause_.cancel();
}

Error Connection::peer_goaway_error() const {
  auto text = peer_goaway_text_.empty() ? fmt::format("peer sent goaway with {}",
                                                      nghttp2_http2_strerror(peer_goaway_code_))
                                        : peer_goaway_text_;
  return Error::msg(std::move(text), ErrorKind::ConnectionAborted)
      .with_code(goaway_error(peer_goaway_code_));
}

void Connection::record(Error error) {
  if (!error_) error_ = std::move(error);
}

void Connection::fail_streams() {
  auto streams = std::move(streams_);
  streams_.clear();
  for (auto& [id, st] : streams) {
    st->close();
    if (!st->in_ended() && !st->in_error) {
      st->in_error = streams_error_ ? *streams_error_ : connection_closed();
    }
    st->head_ready.notify();
    st->in_ready.notify();
    st->out_space.notify();
  }
}

std::shared_ptr<StreamState> Connection::find(std::int32_t id) const {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second;
}

void Connection::add_stream(std::shared_ptr<StreamState> st) {
  if (streams_.empty()) {
    // Silence counts from here: an idle connection was not expected to
    // hear anything.
    busy_since_ = Clock::now();
    if (settings_.ping_after.count() > 0) watch_by(busy_since_ + settings_.ping_after);
  }
  streams_.emplace(st->id, std::move(st));
}

void Connection::reset(StreamState& st, std::uint32_t code) {
  if (dead_ || st.ended()) return;
  st.reset_sent();
  nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, st.id, code);
  want_write();
}

std::unique_ptr<http::Body> Connection::incoming_body(std::shared_ptr<StreamState> st) {
  return std::make_unique<IncomingBody>(shared_from_this(), std::move(st));
}

Task<Result<std::size_t>> Connection::read_incoming(StreamState& st, std::span<std::uint8_t> buf) {
  if (buf.empty()) co_return std::size_t{0};
  struct Waiting {
    StreamState& st;
    ~Waiting() {
      st.reader_returned();
      // The buffer may go with the reader.
      st.in_direct = {};
      st.in_direct_got = 0;
    }
  } waiting{st};
  for (;;) {
    if (!st.in.empty()) {
      std::size_t n = st.in.read(buf);
      if (!dead_) {
        nghttp2_session_consume(session_, st.id, n);
        want_write();
      }
      co_return n;
    }
    if (st.in_error) co_return *st.in_error;
    if (st.in_ended()) co_return std::size_t{0};
    if (!st.in_waiting()) {
      // The peer owes us bytes from now on (the window is open: whatever
      // it sent has been read).
      st.reader_waits();
      st.in_progress = Clock::now();
      if (settings_.stall_timeout.count() > 0) watch_by(st.in_progress + settings_.stall_timeout);
      watch_yield(st.in_progress);
      grow_window(st);
    }
    st.in_direct = buf;
    st.in_direct_got = 0;
    co_await st.in_ready.wait();
    std::size_t got = std::exchange(st.in_direct_got, 0);
    st.in_direct = {};
    if (got > 0) {
      // Bytes delivered straight came before any that were queued since.
      if (!dead_) {
        nghttp2_session_consume(session_, st.id, got);
        want_write();
      }
      co_return got;
    }
  }
}

void Connection::grow_window(StreamState& st) {
  // Growth comes in steps no smaller than this: a grant's WINDOW_UPDATE
  // should be worth its frame.
  constexpr std::size_t kLeastGrowth = 64 * 1024;
  if (role_ != Role::Server || settings_.stream_budget == nullptr || gone(st)) return;
  std::size_t window = std::size_t(settings_.stream_window) + st.in_grant.size();
  if (window >= settings_.stream_window_most) return;
  // Only a body that has used its window may be held back by it: a short
  // one (most requests, or bodies that stop before their end) takes
  // nothing from the budget.
  if (st.in_since_growth < window) return;
  std::size_t want = std::min(window, settings_.stream_window_most - window);
  std::size_t got = st.in_grant.add(settings_.stream_budget, want, kLeastGrowth);
  if (got == 0) return;
  st.in_since_growth = 0;
  // The new size only adds to what the peer may send; bytes received and
  // not yet read still count against it.
  int rv = nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, st.id,
                                                 std::int32_t(window + got));
  // The connection's window follows the largest grant one of its streams
  // has had and never shrinks: at most stream_window_most less
  // stream_window above its setting.
  std::size_t needed = std::size_t(settings_.connection_window) + st.in_grant.size();
  if (rv == 0 && needed > connection_window_) {
    connection_window_ = needed;
    rv = nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0,
                                               std::int32_t(connection_window_));
  }
  if (rv != 0) {
    TARN_DEBUG(kTarget, "stream {}: window not grown: {}", st.id, nghttp2_strerror(rv));
    return;
  }
  want_write();
}

void Connection::drop_incoming(StreamState& st) {
  st.incoming_dropped();
  std::size_t unread = st.in.size();
  st.in.clear();
  if (dead_) return;
  if (unread > 0) {
    nghttp2_session_consume(session_, st.id, unread);
    want_write();
  }
  if (!st.in_ended() && !st.closed()) on_incoming_abandoned(st);
}

std::size_t Connection::take_budget() {
  std::size_t left = settings_.body_budget > budget_used_ ? settings_.body_budget - budget_used_
                                                          : 0;
  std::size_t n = std::clamp(left / 2, settings_.min_body_buffer, settings_.body_buffer);
  budget_used_ += n;
  return n;
}

Task<void> Connection::pump(std::shared_ptr<StreamState> st, std::unique_ptr<http::Body> body) {
  st->out_budget = take_budget();
  st->out.allocate(st->out_budget);
  st->out_active = true;
  st->out_progress = Clock::now();
  if (settings_.stall_timeout.count() > 0) watch_by(st->out_progress + settings_.stall_timeout);
  watch_yield(st->out_progress);
  while (!gone(*st) && !st->out_eof()) {
    // The ring is refilled once half of it is free, not after every frame
    // that left: one read of the body per half ring (for a file, one trip
    // to the blocking pool), made while the other half is being sent.
    if (st->out.free() < refill_mark(st->out)) {
      co_await st->out_space.wait();
      continue;
    }
    auto space = st->out.free_span();
    auto n = co_await body->read(space);
    if (gone(*st)) break;
    if (!n) {
      TARN_DEBUG(kTarget, "stream {}: body failed: {}", st->id, n.error().to_string());
      reset(*st, NGHTTP2_INTERNAL_ERROR);
      break;
    }
    if (*n > 0) st->out.commit(*n);
    if (st->body_read(*n == 0)) nghttp2_session_resume_data(session_, st->id);
    want_write();
  }
  body.reset();
  // nghttp2 frames straight out of the ring: keep it until it is empty.
  while (!dead_ && !st->closed() && !st->out.empty()) co_await st->out_space.wait();
  st->out_active = false;
  st->out.release();
  budget_used_ -= st->out_budget;
  st->out_budget = 0;
}

}  // namespace tarn::http2::detail
