// Waits with a time limit: a pause, and a deadline that acts when it passes.
#pragma once

#include "tarn/base/runtime.hpp"

#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <functional>
#include <memory>

namespace tarn::rt {

using Duration = std::chrono::steady_clock::duration;

// Suspends the calling coroutine for `d`.
Task<void> sleep_for(Duration d);

// Runs `on_expiry` once `after` has passed, unless the deadline is cancelled
// or destroyed first. `ex` must be the strand its owner runs on: the
// handler then never races with the owner, and after cancel() or the
// destructor it does not run at all (even when the timer had already
// fired and its handler was waiting in the queue).
class Deadline {
 public:
  Deadline(const Executor& ex, Duration after, std::function<void()> on_expiry);
  ~Deadline();
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  // Whether on_expiry has run.
  bool expired() const { return state_->expired; }
  void cancel();

 private:
  struct State {
    bool cancelled = false;
    bool expired = false;
    std::function<void()> on_expiry;
  };
  asio::steady_timer timer_;
  std::shared_ptr<State> state_;
};

// The pauses between attempts of an operation that keeps failing for want
// of a resource (descriptors, buffers): `first`, doubling up to `most`. No
// pause at all would spin on a failure that stays; a fixed long one would
// keep clients waiting after the resource is back.
class RetryPause {
 public:
  RetryPause(Duration first, Duration most) : first_(first), most_(most) {}
  // The pause before the next attempt, after one more failure.
  Duration next();
  // A success ends the run of failures.
  void reset() {
    failures_ = 0;
    current_ = Duration::zero();
  }
  // Failures since the last success.
  std::uint64_t failures() const { return failures_; }

 private:
  Duration first_, most_;
  Duration current_ = Duration::zero();
  std::uint64_t failures_ = 0;
};

// What to do after a failed accept().
enum class AcceptFailure {
  // The peer went away before we took its connection (ECONNABORTED, EPROTO)
  // or a signal came: accept again at once.
  Retry,
  // Out of descriptors or kernel memory (EMFILE, ENFILE, ENOBUFS, ENOMEM):
  // it passes when something is closed; pause, then try again.
  Shortage,
  // Anything else: the listener itself is in trouble; pausing keeps a
  // lasting failure from spinning.
  Other,
};
AcceptFailure classify_accept_failure(const boost::system::error_code& ec);

}  // namespace tarn::rt
