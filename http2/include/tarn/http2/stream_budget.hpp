// Places for open streams, shared by server connections on any thread.
#pragma once

#include <atomic>
#include <cstddef>

namespace tarn::http2 {

class StreamBudget {
 public:
  // The places of the process-wide budget. Each open stream of a server
  // may pin one open file, a body ring of up to 128 KiB and up to a stream
  // window (512 KiB) of unread upload: 64 of them hold at most 64
  // descriptors, a quarter of a 256-descriptor limit, and about 40 MiB in
  // the worst case, when every one of them is an unread upload or a stalled
  // download with a full ring (a stalled download measured about 40 KiB).
  // A client with more requests in flight than that is rare, and refused
  // streams are retried.
  static constexpr std::size_t kProcessStreams = 64;

  explicit StreamBudget(std::size_t places) : places_(places) {}
  StreamBudget(const StreamBudget&) = delete;
  StreamBudget& operator=(const StreamBudget&) = delete;

  // The budget that Settings uses unless told otherwise, made on first use
  // with kProcessStreams places; it lives as long as the process.
  static StreamBudget* process_wide();

  // Takes a place; false when all are taken.
  bool try_take() {
    std::size_t used = used_.load(std::memory_order_relaxed);
    while (used < places_) {
      if (used_.compare_exchange_weak(used, used + 1, std::memory_order_acq_rel)) return true;
    }
    return false;
  }
  // Gives back a place taken with try_take().
  void give_back() { used_.fetch_sub(1, std::memory_order_acq_rel); }

  std::size_t places() const { return places_; }
  std::size_t in_use() const { return used_.load(std::memory_order_acquire); }

 private:
  const std::size_t places_;
  std::atomic<std::size_t> used_{0};
};

}  // namespace tarn::http2
