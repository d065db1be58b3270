// The threads that run blocking calls (file work), named "tarn-blocking".
//
// Most jobs are short next to waking a thread that sleeps (some 10 µs on
// a virtual machine, on the order of opening, reading and closing a small
// file), so the pool keeps jobs on the threads that are awake: a job
// posted while a thread runs one waits for it. Another thread is woken
// when none runs, or when the oldest job in the queue has waited
// `PoolWaits::batch`, so the ones awake do not keep up; and then the one
// that went to sleep last, the cheapest to wake, with warm caches.
//
// A slow job (a long COPY, a cold file, a slow disk) must not hold the
// others up for long: a thread whose job has run for `PoolWaits::max` no
// longer counts as one to wait for, and a job that has waited that long
// gets a thread of its own even when nothing else happens. That needs a
// clock that runs without posts: one idle thread, the watcher, sleeps with
// a deadline while jobs wait unclaimed and without one otherwise, so an
// idle pool costs nothing and a busy one a wake-up or two per period.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace tarn::rt {

namespace detail {
// A job of the pool: run once, or destroyed without running.
class PoolJob {
 public:
  virtual ~PoolJob() = default;
  virtual void run() noexcept = 0;
};

template <class F>
class PoolJobOf final : public PoolJob {
 public:
  explicit PoolJobOf(F fn) : fn_(std::move(fn)) {}
  // An exception escaping a job ends the process, as from any thread's
  // function: the pool's callers (blocking()) catch their own.
  void run() noexcept override { fn_(); }

 private:
  F fn_;
};
}  // namespace detail

// How long jobs of a ThreadPool wait for a thread; tests choose others.
struct PoolWaits {
  // How long a job may wait for the threads that are awake before another
  // is woken. Looked at whenever a job is posted or a thread takes its
  // next one, which happen anyway, so it costs no wake-up of its own.
  // Several wake-ups' worth: jobs come in bursts (with ten small GETs in
  // flight, more than half the posts find another job queued), and a burst
  // of small files then runs on one thread, while a queue of longer jobs
  // (writes of 256 KiB) soon spreads over more.
  static constexpr std::chrono::microseconds kBatch{50};
  // How long a job may wait for a busy thread before it gets one of its
  // own, and how long a job may run before its thread stops counting as
  // one to wait for: what a slow job can add to the wait of those behind
  // it. Kept by the watcher's clock, which costs up to two wake-ups per
  // period under load: two orders of magnitude above a wake-up's cost, so
  // that takes at most 2% of a thread, and small beside what a request
  // through the tunnel takes anyway (a Wi-Fi round trip is milliseconds).
  static constexpr std::chrono::microseconds kMax{1000};

  std::chrono::steady_clock::duration batch = kBatch;
  std::chrono::steady_clock::duration max = kMax;
};

class ThreadPool {
 public:
  using Clock = std::chrono::steady_clock;

  // Returns once every thread waits for work, so that the order in which
  // they are woken holds from the first job on.
  explicit ThreadPool(std::size_t threads, PoolWaits waits = {});
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Queues `fn` to run on one of the threads, in the order posted.
  template <class F>
  void post(F fn) {
    submit(std::make_unique<detail::PoolJobOf<F>>(std::move(fn)));
  }

  // Lets the threads finish the work posted so far, then waits for them to
  // end. Work posted afterwards never runs. (The destructor instead drops
  // the work not yet started.)
  void stop();

 private:
  struct Slot;
  struct Queued {
    std::unique_ptr<detail::PoolJob> job;
    Clock::time_point posted;
  };

  void submit(std::unique_ptr<detail::PoolJob> job);
  void work(Slot& me);
  void wait_for_work(Slot& me, std::unique_lock<std::mutex>& lock);
  bool watch(Slot& me, std::unique_lock<std::mutex>& lock);
  bool has_thread_to_wait_for(Clock::time_point now) const;
  bool waited(Clock::time_point now, Clock::duration how_long) const;
  Slot* take_idle(const Slot* except);
  void end_threads(bool drop_queued);

  const PoolWaits waits_;
  std::mutex mutex_;
  std::deque<Queued> queue_;
  std::vector<std::unique_ptr<Slot>> slots_;
  // When each thread's job stops counting as one to wait for (the job's
  // start plus waits_.max); Clock::time_point::min() while it runs none.
  std::vector<Clock::time_point> busy_until_;
  // The threads that wait for work, the one idle longest first.
  std::vector<Slot*> idle_;
  // The idle thread that gives jobs which waited waits_.max a thread; none
  // while no thread is idle or no job has had to wait.
  Slot* watcher_ = nullptr;
  bool watcher_has_deadline_ = false;
  std::size_t running_ = 0;
  // Threads taken off idle_ for a job that have not looked at the queue yet.
  std::size_t waking_ = 0;
  std::size_t started_ = 0;
  std::condition_variable all_started_;
  bool stopping_ = false;  // end once the queue is empty
  bool dropping_ = false;  // end after the job at hand
  std::vector<std::thread> threads_;
};

}  // namespace tarn::rt
