// CompressionEffort: how hard one sending direction of a tunnel compresses,
// chosen from how much of its thread's time the sending takes.
//
// Compressing harder pays while the sender has CPU to spare, that is while
// something behind it sets the pace: a link slower than its CPU, or a
// receiver that cannot keep up. Fewer bytes then make everything after the
// sender faster: text at LZ4 acceleration 1 leaves at a fifth of its size
// where the least effort leaves 0.72 of it. With the choice below a 256 MB
// text file crossed a 300 Mbit/s link in 2.0 s instead of 6.2 s, for 0.37 s
// of the daemon's CPU instead of 0.2. Where the sender's own CPU is the
// limit (loopback, a fast wired link) the same effort only slows everything
// down.
//
// So a direction starts at the least effort and moves one level at a time,
// once per window of EFFORT_WINDOW_BYTES of blocks it has framed, by how
// busy its thread was over the window (the thread's CPU time against the
// wall time):
// - up, when the thread was busy less than half of the time;
// - down, when it was busy 4/5 of the time or more;
// - anything in between keeps the level, and so does a window that ended
//   on another thread than it began on (its CPU time says nothing).
// The thread's time counts everything it did, other connections' work
// too: a worker that is busy anyway gets no more work from this. Data
// that does not compress is not told apart: LZ4 gives up on it about as
// fast at every level (random bytes cost 0.05-0.08 CPU s per GB at each),
// and data that barely shrinks at the least effort may shrink well at
// more (the first 4 MB of the benchmark's text: 0.98 of its size at the
// least effort, 0.37 at the most). The receiver reads every block alike,
// so this is the sender's choice alone.
#pragma once

#include "tarn/tunnel/snowfall.hpp"

#include <array>
#include <chrono>
#include <cstddef>
#include <thread>

namespace tarn::tunnel {

// LZ4 accelerations from the least effort to the most. On C headers in
// frames of the HTTP/2 layer's size they cost 0.19, 0.34, 0.55 and 0.70 CPU
// seconds per GB (one core of an idle EPYC) and leave 0.72, 0.47, 0.28 and
// 0.20 of the bytes; random bytes cost about the same at every level, as
// LZ4 skips ahead faster the less it finds.
inline constexpr std::array<int, 4> EFFORT_LEVELS = {DEFAULT_LZ4_ACCELERATION, 64, 16, 1};

// Block bytes per decision: about 32 full frames, a few milliseconds of
// sending on loopback and some tens over Wi-Fi. The clocks are read once
// per window, and a transfer that turns from photos to text is followed
// within a few megabytes.
inline constexpr std::size_t EFFORT_WINDOW_BYTES = 2 << 20;

// Where a window begins or ends: the wall clock, and the CPU time the
// calling thread has used so far.
struct EffortSample {
  std::chrono::steady_clock::time_point wall;
  std::chrono::nanoseconds cpu{};
  // No thread (the default id) when the thread's CPU time could not be read.
  std::thread::id thread;

  static EffortSample now();
};

class CompressionEffort {
 public:
  explicit CompressionEffort(const EffortSample& start) : window_start_(start) {}

  int acceleration() const { return EFFORT_LEVELS[level_]; }
  std::size_t level() const { return level_; }

  // Counts a framed block of `bytes`. True when the window is complete:
  // call end_window.
  bool add_block(std::size_t bytes) {
    in_ += bytes;
    return in_ >= EFFORT_WINDOW_BYTES;
  }
  // Chooses the level for the next window, which begins at `now`.
  void end_window(const EffortSample& now);

 private:
  std::size_t level_ = 0;
  EffortSample window_start_;
  std::size_t in_ = 0;
};

}  // namespace tarn::tunnel
