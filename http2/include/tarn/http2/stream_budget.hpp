// Places for open streams, and receive window beyond a stream's first,
// shared by server connections on any thread.
//
// Places are shared out rather than handed out first come: one connection
// and one computer hold at most their shares, the last places go only to
// connections that hold none, and a connection refused for want of a place
// has a claim on the next place that comes free, ahead of connections that
// hold more than it does. While such claims stand, streams that make no
// progress give their places up (Settings::yield_after); members are woken
// to look for them when claims begin.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace tarn::http2 {

class StreamBudget {
 public:
  using Clock = std::chrono::steady_clock;

  // The places of the process-wide budget. Each open stream of a server
  // may pin one open file, a body ring of up to 128 KiB and up to a stream
  // window (512 KiB) of unread upload: 64 of them hold at most 64
  // descriptors, a quarter of a 256-descriptor limit, and about 40 MiB in
  // the worst case, when every one of them is an unread upload or a stalled
  // download with a full ring (a stalled download measured about 40 KiB),
  // plus the grown windows below. A client with more requests in flight
  // than that is rare, and refused streams are retried.
  static constexpr std::size_t kProcessStreams = 64;
  // The most places one connection may hold. A computer's gateway carries
  // every request of its file browser on one connection, and browsers keep
  // a handful in flight (thumbnails, listings, one or two transfers); 16
  // is well above that, yet a single connection that opens streams and
  // never lets them finish takes only a quarter of the process's places.
  static constexpr std::size_t kConnectionStreams = 16;
  // Places only a connection that holds none may take: however the others
  // are spread over connections that hold streams, a client that arrives
  // (or has nothing open) still gets a request through. 8 covers a few
  // such clients at once; the rest of the budget stays for work in flight.
  static constexpr std::size_t kReservedStreams = 8;
  // The most places the connections of one computer hold together:
  // whatever one computer holds, another can still open a whole
  // connection's share at once. A computer's gateway uses one tunnel (two
  // while it replaces a lost one), well within three connections' shares.
  static constexpr std::size_t kComputerStreams = kProcessStreams - kConnectionStreams;
  // How long a refused connection's claim lasts after its last refusal. A
  // client retries a refused stream after pauses that double from 100 ms
  // (the computer's gateway: 100 ms to 1.6 s); 2 s outlasts the longest of
  // them, so the place kept for the claim is still there when the retry
  // comes, while a claim its client gave up on keeps a place idle for no
  // longer than that.
  static constexpr std::chrono::milliseconds kClaimHold{2000};
  // Receive window that uploads may take beyond their stream window, all
  // together (Settings::stream_window_most). A window of 512 KiB lets an
  // upload move 512 KiB per round trip: 128 MB/s at 4 ms, but 26 MB/s at
  // the 20 ms of a busy Wi-Fi, below the link itself. Grown to 2 MiB, it
  // keeps a 300 Mbit/s link full up to some 50 ms. 4 MiB lets two uploads
  // grow that far at once; it is also the most these windows add to the
  // worst case above, however many streams ask.
  static constexpr std::size_t kProcessExtraWindow = 4 << 20;

  struct Limits {
    std::size_t places = kProcessStreams;
    std::size_t per_connection = kConnectionStreams;
    std::size_t reserved = kReservedStreams;
    std::size_t extra_window = kProcessExtraWindow;
    std::size_t per_computer = kComputerStreams;
    std::chrono::milliseconds claim_hold = kClaimHold;
  };

  class Share;

  // `places` in all; one connection holds at most `per_connection` of them,
  // and the last `reserved` go only to a connection that holds none; no
  // computer holds more than `per_computer`. `extra_window` bytes of
  // receive window may be granted beyond stream windows.
  explicit StreamBudget(std::size_t places, std::size_t per_connection = SIZE_MAX,
                        std::size_t reserved = 0, std::size_t extra_window = 0,
                        std::size_t per_computer = SIZE_MAX);
  explicit StreamBudget(const Limits& limits);
  StreamBudget(const StreamBudget&) = delete;
  StreamBudget& operator=(const StreamBudget&) = delete;
  ~StreamBudget();

  // The budget that Settings uses unless told otherwise, made on first use
  // with the default Limits; it lives as long as the process.
  static StreamBudget* process_wide();

  // What one connection holds of the budget, for the connection of
  // `computer` (a name that stands for the peer: its key, or its address;
  // empty: the connection is a computer of its own). `wake` is called from
  // any thread, without locks held, when claims begin while the connection
  // holds places: it should look for streams that make no progress
  // (wanted() says whether to give them up). The share may outlive the
  // connection (a handler still running after it closed); the budget must
  // outlive every share.
  std::shared_ptr<Share> join(std::string computer = {}, std::function<void()> wake = {});

  // Takes a place for `share`; false when it holds its most, or when no
  // place it may take is free: then, unless it was at its own most, it has
  // a claim on the next place that comes free, ahead of connections that
  // hold more (their computer first, then themselves) or claimed later.
  bool try_take(Share& share, Clock::time_point now = Clock::now());
  // Gives back a place taken with try_take(`share`), from any thread.
  void give_back(Share& share);

  // Whether claims stand at `now` (cheap, for a first look).
  bool claimed(Clock::time_point now) const {
    return now.time_since_epoch().count() < claims_until_.load(std::memory_order_acquire);
  }
  // Whether a standing claim wants a place that `share` could give up:
  // streams of `share` that make no progress should give theirs.
  bool wanted(const Share& share, Clock::time_point now) const;

  // Grants up to `want` bytes of extra window, from any thread: what is
  // left if that is less, but nothing when not even `least` is left.
  std::size_t take_window(std::size_t want, std::size_t least) {
    std::size_t used = window_used_.load(std::memory_order_relaxed);
    for (;;) {
      std::size_t left = extra_window_ > used ? extra_window_ - used : 0;
      std::size_t n = want < left ? want : left;
      if (n == 0 || n < least) return 0;
      if (window_used_.compare_exchange_weak(used, used + n, std::memory_order_acq_rel)) return n;
    }
  }
  // Gives back `n` bytes granted by take_window, from any thread.
  void give_back_window(std::size_t n) { window_used_.fetch_sub(n, std::memory_order_acq_rel); }

  std::size_t places() const { return places_; }
  std::size_t per_connection() const { return per_connection_; }
  std::size_t per_computer() const { return per_computer_; }
  std::size_t reserved() const { return reserved_; }
  std::size_t in_use() const { return used_.load(std::memory_order_acquire); }
  // The places the connections of `computer` hold.
  std::size_t held_by(const std::string& computer) const;
  std::size_t window_in_use() const { return window_used_.load(std::memory_order_acquire); }

  class Share {
   public:
    ~Share();
    Share(const Share&) = delete;
    Share& operator=(const Share&) = delete;
    // The places it holds (for a log line; it changes under other threads).
    std::size_t held() const { return held_mirror_.load(std::memory_order_relaxed); }

   private:
    friend class StreamBudget;
    struct Computer {
      std::size_t held = 0;
      std::size_t shares = 0;
    };
    explicit Share(StreamBudget* budget) : budget_(budget) {}

    StreamBudget* const budget_;
    std::function<void()> wake_;
    // Guarded by the budget's mutex.
    std::string computer_key_;
    Computer* computer_ = nullptr;  // null: a computer of its own
    std::size_t held_ = 0;
    bool claiming_ = false;
    Clock::time_point claim_since_;  // its first refusal since it last got a place
    Clock::time_point claim_last_;   // its last refusal
    std::list<Share*>::iterator position_;
    std::atomic<std::size_t> held_mirror_{0};
  };

 private:
  // The order in which claims are served: fewest places held by the
  // claimant's computer, then by the claimant, then the oldest claim.
  struct Rank {
    std::size_t computer_held, held;
    Clock::time_point since;
    bool operator<(const Rank& o) const {
      if (computer_held != o.computer_held) return computer_held < o.computer_held;
      if (held != o.held) return held < o.held;
      return since < o.since;
    }
  };
  Rank rank_locked(const Share& s, Clock::time_point now) const;
  std::size_t computer_held_locked(const Share& s) const;
  bool live_claim_locked(const Share& s, Clock::time_point now) const;
  // Whether `s` could use a place that came free.
  bool could_take_locked(const Share& s) const;
  // `share` was refused for want of a place: its claim, and the shares to
  // wake when claims begin.
  void claim_locked(Share& share, Clock::time_point now, std::vector<std::function<void()>>& wake);
  void leave(Share& share);

  const std::size_t places_;
  const std::size_t per_connection_;
  const std::size_t reserved_;
  const std::size_t extra_window_;
  const std::size_t per_computer_;
  const std::chrono::milliseconds claim_hold_;
  mutable std::mutex mutex_;
  std::list<Share*> shares_;
  std::unordered_map<std::string, Share::Computer> computers_;
  std::atomic<std::size_t> used_{0};
  // Until when the last claim stands (steady clock ticks).
  std::atomic<Clock::rep> claims_until_{Clock::time_point::min().time_since_epoch().count()};
  std::atomic<std::size_t> window_used_{0};
};

}  // namespace tarn::http2
