// One HTTP/2 connection: the object that owns the nghttp2 session, the byte
// stream and the state of every open stream. The server and the client
// fill in what differs (server.cpp, client.cpp).
//
// Everything here runs on the connection's strand: the read loop, the write
// loop, the nghttp2 callbacks and every stream's tasks. nghttp2 is thus
// never entered from two threads. Callbacks never throw through C: they
// record an error in the connection and return an nghttp2 error code.
#pragma once

#include "buffers.hpp"
#include "event.hpp"
#include "tarn/base/http.hpp"
#include "tarn/http2/byte_stream.hpp"
#include "tarn/http2/settings.hpp"

#include <nghttp2/nghttp2.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tarn::http2::detail {

using Strand = asio::strand<Executor>;
using Clock = std::chrono::steady_clock;

// Frames nghttp2 may hold for a peer before its connection stops reading
// from it (some 150 bytes each): far more than answers to the requests a
// peer may have open, few enough to cost little.
inline constexpr std::size_t kMaxQueuedFrames = 1024;

// Streams refused on one connection within a second, at most, before the
// connection reads nothing more from its peer until the second is over. A
// client that pauses before it asks again (the computer's gateway: 0.1 s
// and more) is refused a few times a second; a peer that opens each refused
// stream again at once was refused some 20,000 times a second on one
// connection, each a header block to decode, a place to look for and an
// RST_STREAM to send: what the budget of places saves, the refusals cost.
inline constexpr std::size_t kRefusalsPerSecond = 64;

// The log target of this library's records.
inline constexpr std::string_view kTarget = "tarn_http2";

// A place of a StreamBudget, given back when the stream's state is gone:
// after the stream closed and its tasks and bodies let go of it.
class BudgetPlace {
 public:
  BudgetPlace() = default;
  BudgetPlace(StreamBudget* budget, std::shared_ptr<StreamBudget::Share> share)
      : budget_(budget), share_(std::move(share)) {}
  ~BudgetPlace() {
    if (budget_) budget_->give_back(*share_);
  }
  BudgetPlace(const BudgetPlace&) = delete;
  BudgetPlace& operator=(const BudgetPlace&) = delete;

 private:
  StreamBudget* budget_ = nullptr;
  std::shared_ptr<StreamBudget::Share> share_;
};

// Receive window granted to a stream beyond its first, given back to the
// budget with the stream's state.
class WindowGrant {
 public:
  WindowGrant() = default;
  ~WindowGrant() {
    if (budget_ && size_ > 0) budget_->give_back_window(size_);
  }
  WindowGrant(const WindowGrant&) = delete;
  WindowGrant& operator=(const WindowGrant&) = delete;

  // Adds what `budget` grants of `want` (nothing below `least`); returns
  // it. A stream takes from one budget only.
  std::size_t add(StreamBudget* budget, std::size_t want, std::size_t least) {
    std::size_t n = budget->take_window(want, least);
    if (n > 0) {
      budget_ = budget;
      size_ += n;
    }
    return n;
  }
  std::size_t size() const { return size_; }

 private:
  StreamBudget* budget_ = nullptr;
  std::size_t size_ = 0;
};

// What one HTTP/2 stream has received and is sending.
//
// Its state is four small machines, each moved only by the functions
// below, one per event. Events not listed leave a state as it is.
//
//   state            event                 action
//   in_state:
//   Head -> Body     final head received   on_head: serve it, or hand it out
//   Head -> Head     interim (1xx) head    forget it, wait for the final one
//   Body -> Ended    END_STREAM received   wake the reader: the body ended
//   in_reader:
//   Idle -> Waiting  a read finds nothing  start the stall clock, maybe grow the window
//   Waiting -> Idle  that read returns     -
//   any -> Dropped   body gone, given up   consume DATA as it arrives
//   out_state:
//   Reading ->       ring empty when       nghttp2 waits for resume_data
//     Deferred       nghttp2 frames
//   Deferred ->      bytes committed       resume_data
//     Reading
//   Reading or       the body ended        resume_data if deferred; EOF on the last frame
//     Deferred -> Eof
//   any -> Sent      END_STREAM sent       a server resets a dropped, unended request
//   end:
//   Open -> Reset    we send RST_STREAM    nothing more goes either way
//   Open or Reset    RST_STREAM received   the close fails the body as reset by the peer
//     -> PeerReset
//   any -> Closed    nghttp2 closed it     fail an unended body, wake every waiter
struct StreamState {
  enum class In { Head, Body, Ended };
  enum class Reader { Idle, Waiting, Dropped };
  enum class Out { Reading, Deferred, Eof, Sent };
  enum class End { Open, Reset, PeerReset, Closed };

  // `taken`: the budget a place was taken from for this stream, if any, and
  // the share of the connection it was taken for.
  StreamState(std::int32_t id, const Executor& ex, StreamBudget* taken = nullptr,
              std::shared_ptr<StreamBudget::Share> share = nullptr)
      : id(id),
        place(taken, std::move(share)),
        opened(Clock::now()),
        head_ready(ex),
        in_ready(ex),
        out_space(ex) {}
  std::int32_t id;
  BudgetPlace place;
  Clock::time_point opened;

  // The message head as received (pseudo-headers apart).
  std::string method, scheme, authority, path;
  int status = 0;
  http::Headers headers;
  std::size_t header_bytes = 0;
  Event head_ready;

  // The incoming body. Every byte in `in` is still counted against the
  // peer's windows; reading it reopens them.
  ChunkQueue in;
  In in_state = In::Head;
  Reader in_reader = Reader::Idle;
  std::optional<Error> in_error;  // it broke off before its end
  Event in_ready;
  // The waiting reader's buffer: bytes that arrive while it waits and
  // nothing is queued go straight into it (in_direct_got of them so far),
  // one copy fewer than through the queue.
  std::span<std::uint8_t> in_direct;
  std::size_t in_direct_got = 0;
  Clock::time_point in_progress;    // when it began waiting, or bytes last arrived
  WindowGrant in_grant;             // its window beyond Settings::stream_window
  std::size_t in_since_growth = 0;  // bytes received since the window last grew

  // The outgoing body: filled by the pump task, framed by nghttp2.
  ByteRing out;
  std::size_t out_budget = 0;  // taken from the connection's body budget
  Out out_state = Out::Reading;
  Event out_space;
  bool out_active = false;         // the pump holds the ring
  Clock::time_point out_progress;  // when it began, or bytes last left

  End end = End::Open;

  // Whether a final (not 1xx) head arrived.
  bool head_done() const { return in_state != In::Head; }
  // Whether END_STREAM arrived.
  bool in_ended() const { return in_state == In::Ended; }
  bool in_dropped() const { return in_reader == Reader::Dropped; }
  bool in_waiting() const { return in_reader == Reader::Waiting; }
  // Whether the body has no more bytes for the ring.
  bool out_eof() const { return out_state == Out::Eof || out_state == Out::Sent; }
  // Whether END_STREAM was sent.
  bool out_done() const { return out_state == Out::Sent; }
  // Whether nothing more goes either way: reset, or closed.
  bool ended() const { return end != End::Open; }
  bool closed() const { return end == End::Closed; }

  // Incoming events.
  void final_head_received() {
    if (in_state == In::Head) in_state = In::Body;
  }
  void end_stream_received() {
    // nghttp2 refuses an interim head that ends its stream, so a head came.
    if (in_state == In::Body) in_state = In::Ended;
  }
  void reader_waits() {
    if (in_reader == Reader::Idle) in_reader = Reader::Waiting;
  }
  void reader_returned() {
    if (in_reader == Reader::Waiting) in_reader = Reader::Idle;
  }
  void incoming_dropped() { in_reader = Reader::Dropped; }

  // Outgoing events.
  void framing_deferred() {
    if (out_state == Out::Reading) out_state = Out::Deferred;
  }
  // The pump committed bytes (`eof`: none, the body ended); returns
  // whether nghttp2 must be told to resume.
  bool body_read(bool eof) {
    bool deferred = out_state == Out::Deferred;
    if (out_state == Out::Reading || deferred) out_state = eof ? Out::Eof : Out::Reading;
    return deferred;
  }
  void end_stream_sent() { out_state = Out::Sent; }

  // Ends of the stream.
  void reset_sent() {
    if (end == End::Open) end = End::Reset;
  }
  void reset_received() {
    if (end != End::Closed) end = End::PeerReset;
  }
  // Returns whether the peer's reset ended it.
  bool close() { return std::exchange(end, End::Closed) == End::PeerReset; }
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  enum class Role { Server, Client };

  Connection(Role role, Strand strand, std::unique_ptr<ByteStream> stream,
             const Settings& settings);
  virtual ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs the connection to its end, then waits for its stream tasks. Runs
  // on the strand.
  Task<Result<void>> run();

  const Strand& strand() const { return strand_; }
  bool dead() const { return dead_; }

  // Claims on stream places began elsewhere: look for streams to give up.
  // On the strand.
  void places_wanted() { watch_by(Clock::now()); }

  // A body that reads `st`'s incoming bytes, reopening the windows as it goes.
  std::unique_ptr<http::Body> incoming_body(std::shared_ptr<StreamState> st);
  // Called on the strand when an incoming body is gone.
  void drop_incoming(StreamState& st);

  // Reads up to buf.size() incoming bytes of `st`, waiting for them. On the
  // strand.
  Task<Result<std::size_t>> read_incoming(StreamState& st, std::span<std::uint8_t> buf);

 protected:
  // A header block was completely received for `st`.
  virtual void on_head(const std::shared_ptr<StreamState>& st, const nghttp2_frame& frame) = 0;
  // The peer opens a stream (servers only).
  virtual void on_open(std::int32_t id) { (void)id; }
  // What happens when the incoming body is dropped before its end.
  virtual void on_incoming_abandoned(StreamState& st) = 0;
  // The peer acknowledged our SETTINGS, or sent a GOAWAY.
  virtual void on_peer_settled() {}

  // Whether the peer acknowledged our SETTINGS: it runs an HTTP/2 session
  // for this connection (a refusal sends its SETTINGS and a GOAWAY only).
  bool peer_acked_settings() const { return peer_acked_settings_; }
  // Whether the peer sent a GOAWAY, and what it said, with its code beside
  // the text (goaway.hpp).
  bool peer_sent_goaway() const { return peer_goaway_; }
  Error peer_goaway_error() const;

  std::shared_ptr<StreamState> find(std::int32_t id) const;
  void add_stream(std::shared_ptr<StreamState> st);
  // Frames an outgoing body: the provider to submit it with.
  nghttp2_data_provider body_provider();
  // Pulls `body` into `st`'s ring as nghttp2 takes it out. Runs in the
  // stream's task.
  Task<void> pump(std::shared_ptr<StreamState> st, std::unique_ptr<http::Body> body);
  void reset(StreamState& st, std::uint32_t code);
  void want_write() { write_wanted_.notify(); }
  // Whether `st` has nothing more to send or receive.
  bool gone(const StreamState& st) const { return dead_ || st.ended(); }

  // Counts a stream task, so that run() waits for it.
  class TaskGuard {
   public:
    explicit TaskGuard(std::shared_ptr<Connection> c) : c_(std::move(c)) { ++c_->tasks_; }
    ~TaskGuard() {
      if (--c_->tasks_ == 0) c_->tasks_done_.notify();
    }
    TaskGuard(const TaskGuard&) = delete;
    TaskGuard& operator=(const TaskGuard&) = delete;

   private:
    std::shared_ptr<Connection> c_;
  };

  // A stream the peer opened was refused for want of a place: beyond
  // kRefusalsPerSecond within a second, reading waits for the next second.
  void count_refusal();
  // Ends the connection: no more reads or writes.
  void end();
  // Keeps the first error; the connection's outcome.
  void record(Error error);

  const Role role_;
  const Strand strand_;
  const Settings settings_;
  nghttp2_session* session_ = nullptr;
  bool dead_ = false;
  // A server's share of its stream budget (set before it runs), which its
  // stream places are taken for.
  std::shared_ptr<StreamBudget::Share> share_;

 private:
  friend struct Callbacks;

  Task<void> read_loop();
  Task<void> write_loop();
  // Sends PINGs and resets stalled streams, waking at the next deadline.
  Task<void> watch_loop();
  // Acts on the deadlines that passed by `now`; returns the next one.
  Clock::time_point watch(Clock::time_point now);
  // Makes the watcher wake by `t` at the latest.
  void watch_by(Clock::time_point t);
  // Resets `st`, whose readers fail with `why`.
  void give_up(StreamState& st, Error why);
  // Streams that make no progress give their places up while refused
  // connections claim places; returns when to look again.
  Clock::time_point yield_places(Clock::time_point now);
  // Since when `st` has made no progress it could give its place up for,
  // or max().
  static Clock::time_point idle_since(const StreamState& st);
  // A stream stopped making progress at `since`: the watcher looks at it
  // when it could give its place up.
  void watch_yield(Clock::time_point since);
  // `st`'s reader has read all there is: its window grows if it may.
  void grow_window(StreamState& st);
  // The last open stream has gone: a write still under way gets its
  // deadline.
  void became_idle();
  // Runs one of the connection's loops; run() waits for them all.
  void start_loop(Task<void> (Connection::*loop)());
  void fail_streams();
  std::size_t take_budget();

  std::unique_ptr<ByteStream> stream_;
  std::unordered_map<std::int32_t, std::shared_ptr<StreamState>> streams_;
  std::optional<Error> error_;
  bool peer_acked_settings_ = false;
  bool peer_goaway_ = false;
  std::uint32_t peer_goaway_code_ = 0;
  // What the peer said in its GOAWAY's debug data, and that code's name:
  // "peer sent goaway with CODE: why".
  std::string peer_goaway_text_;
  std::string last_session_error_;
  FrameTracker tracker_;
  GatherBuffer gather_;
  Event write_wanted_;
  Event written_;  // a write finished, or the connection ended
  std::size_t loops_ = 0;
  Event loop_ended_;
  asio::steady_timer watch_timer_;
  Clock::time_point refusal_second_{};  // when the second of the refusals counted began
  std::size_t refusals_ = 0;
  asio::steady_timer read_pause_;
  Clock::time_point last_received_;                 // when bytes last arrived from the peer
  Clock::time_point busy_since_;                    // when the first of the open streams opened
  Clock::time_point idle_since_;                    // when the last of the open streams ended
  std::optional<Clock::time_point> writing_since_;  // a write is under way
  std::optional<Clock::time_point> ping_sent_;      // a PING waits for its ACK
  std::optional<Error> streams_error_;              // what open streams fail with, if not "closed"
  std::size_t tasks_ = 0;
  Event tasks_done_;
  std::size_t budget_used_ = 0;
  // The connection's receive window: Settings::connection_window, raised
  // so that the stream with the largest grant can use its window.
  std::size_t connection_window_ = 0;
};

// Builds the nghttp2 session for `conn` with the callbacks of this library.
nghttp2_session* new_session(Connection::Role role, Connection* conn);

}  // namespace tarn::http2::detail
