// Places for open streams, and receive window beyond a stream's first,
// shared by server connections on any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace tarn::http2 {

class StreamBudget {
 public:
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
  // Receive window that uploads may take beyond their stream window, all
  // together (Settings::stream_window_most). A window of 512 KiB lets an
  // upload move 512 KiB per round trip: 128 MB/s at 4 ms, but 26 MB/s at
  // the 20 ms of a busy Wi-Fi, below the link itself. Grown to 2 MiB, it
  // keeps a 300 Mbit/s link full up to some 50 ms. 4 MiB lets two uploads
  // grow that far at once; it is also the most these windows add to the
  // worst case above, however many streams ask.
  static constexpr std::size_t kProcessExtraWindow = 4 << 20;

  // What one connection holds of the budget. Shared with its places, which
  // may outlive the connection (a handler still running after it closed).
  struct Share {
    std::atomic<std::size_t> held{0};
  };

  // `places` in all; one connection holds at most `per_connection` of them,
  // and the last `reserved` go only to a connection that holds none.
  // `extra_window` bytes of receive window may be granted beyond stream
  // windows.
  explicit StreamBudget(std::size_t places, std::size_t per_connection = SIZE_MAX,
                        std::size_t reserved = 0, std::size_t extra_window = 0)
      : places_(places),
        per_connection_(per_connection),
        reserved_(reserved < places ? reserved : places),
        extra_window_(extra_window) {}
  StreamBudget(const StreamBudget&) = delete;
  StreamBudget& operator=(const StreamBudget&) = delete;

  // The budget that Settings uses unless told otherwise, made on first use
  // with kProcessStreams places, kConnectionStreams per connection,
  // kReservedStreams kept and kProcessExtraWindow to grant; it lives as
  // long as the process.
  static StreamBudget* process_wide();

  // Takes a place for the connection whose share this is; false when the
  // connection holds its most, or when no place it may take is free. Called
  // by one connection from one thread at a time.
  bool try_take(Share& share) {
    std::size_t held = share.held.load(std::memory_order_acquire);
    if (held >= per_connection_) return false;
    std::size_t limit = held == 0 ? places_ : places_ - reserved_;
    std::size_t used = used_.load(std::memory_order_relaxed);
    while (used < limit) {
      if (used_.compare_exchange_weak(used, used + 1, std::memory_order_acq_rel)) {
        share.held.fetch_add(1, std::memory_order_acq_rel);
        return true;
      }
    }
    return false;
  }
  // Gives back a place taken with try_take(`share`), from any thread.
  void give_back(Share& share) {
    share.held.fetch_sub(1, std::memory_order_acq_rel);
    used_.fetch_sub(1, std::memory_order_acq_rel);
  }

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
  std::size_t reserved() const { return reserved_; }
  std::size_t in_use() const { return used_.load(std::memory_order_acquire); }
  std::size_t window_in_use() const { return window_used_.load(std::memory_order_acquire); }

 private:
  const std::size_t places_;
  const std::size_t per_connection_;
  const std::size_t reserved_;
  const std::size_t extra_window_;
  std::atomic<std::size_t> used_{0};
  std::atomic<std::size_t> window_used_{0};
};

}  // namespace tarn::http2
