#include "tarn/base/thread_pool.hpp"

#include "tarn/base/panic.hpp"

#include <algorithm>
#include <optional>

namespace tarn::rt {

// One thread's place in the pool. Its wake-ups come through its own
// condition variable, so the pool chooses which thread wakes.
struct ThreadPool::Slot {
  std::size_t index = 0;  // in busy_until_
  std::condition_variable cv;
  // Taken off idle_ by another thread: to take a job, or to end.
  bool woken = false;
  // Told, as the watcher, to look at the queue again.
  bool poked = false;
};

ThreadPool::ThreadPool(std::size_t threads, PoolWaits waits)
    : waits_(waits), busy_until_(threads, Clock::time_point::min()) {
  slots_.reserve(threads);
  idle_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) {
    slots_.push_back(std::make_unique<Slot>());
    slots_.back()->index = i;
  }
  threads_.reserve(threads);
  for (auto& slot : slots_) threads_.emplace_back([this, s = slot.get()] { work(*s); });
  std::unique_lock lock(mutex_);
  all_started_.wait(lock, [&] { return started_ == slots_.size(); });
}

ThreadPool::~ThreadPool() {
  end_threads(true);
  // What never started is destroyed here, by the thread that destroys the
  // pool. Outside the lock: a job's parts may post again as they go.
  for (;;) {
    std::deque<Queued> left;
    {
      std::lock_guard g(mutex_);
      left.swap(queue_);
    }
    if (left.empty()) break;
  }
}

void ThreadPool::stop() { end_threads(false); }

void ThreadPool::end_threads(bool drop_queued) {
  std::vector<Slot*> woken;
  {
    std::lock_guard g(mutex_);
    stopping_ = true;
    if (drop_queued) dropping_ = true;
    woken.swap(idle_);
    watcher_ = nullptr;
    watcher_has_deadline_ = false;
    for (Slot* s : woken) {
      s->woken = true;
      ++waking_;
    }
  }
  for (Slot* s : woken) s->cv.notify_one();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

bool ThreadPool::has_thread_to_wait_for(Clock::time_point now) const {
  if (waking_ > 0) return true;
  if (running_ == 0) return false;
  return std::any_of(busy_until_.begin(), busy_until_.end(),
                     [&](auto until) { return until > now; });
}

// Whether the oldest job that no woken thread is on its way to has waited
// `how_long`.
bool ThreadPool::waited(Clock::time_point now, Clock::duration how_long) const {
  return queue_.size() > waking_ && queue_[waking_].posted + how_long <= now;
}

ThreadPool::Slot* ThreadPool::take_idle(const Slot* except) {
  for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
    Slot* s = *it;
    if (s == except) continue;
    idle_.erase(std::next(it).base());
    if (s == watcher_) {
      watcher_ = nullptr;
      watcher_has_deadline_ = false;
    }
    s->woken = true;
    // A poke it has not seen yet is for a role it no longer holds; left
    // set, it would keep the next poke from being sent.
    s->poked = false;
    ++waking_;
    return s;
  }
  return nullptr;
}

void ThreadPool::submit(std::unique_ptr<detail::PoolJob> job) {
  Slot* wake = nullptr;
  Slot* poke = nullptr;
  {
    std::lock_guard g(mutex_);
    auto now = Clock::now();
    queue_.push_back({std::move(job), now});
    if (!has_thread_to_wait_for(now) || waited(now, waits_.batch)) wake = take_idle(nullptr);
    // A job that no woken thread will take waits for a running one, which
    // may turn out slow: the watcher must be looking at the clock.
    if (queue_.size() > waking_ && !idle_.empty()) {
      // The thread idle longest: the ones that went idle last stay free
      // for jobs.
      if (watcher_ == nullptr) watcher_ = idle_.front();
      if (!watcher_has_deadline_ && !watcher_->poked) {
        watcher_->poked = true;
        poke = watcher_;
      }
    }
  }
  // Outside the lock, so the thread woken does not wait for it at once.
  // The slots live as long as the pool.
  if (wake != nullptr) wake->cv.notify_one();
  if (poke != nullptr) poke->cv.notify_one();
}

void ThreadPool::work(Slot& me) {
  set_thread_name("tarn-blocking");
  std::unique_lock lock(mutex_);
  if (++started_ == slots_.size()) all_started_.notify_one();
  for (;;) {
    if (dropping_) return;
    if (!queue_.empty()) {
      auto job = std::move(queue_.front().job);
      queue_.pop_front();
      ++running_;
      auto now = Clock::now();
      busy_until_[me.index] = now + waits_.max;
      Slot* help = waited(now, waits_.batch) ? take_idle(nullptr) : nullptr;
      lock.unlock();
      if (help != nullptr) help->cv.notify_one();
      job->run();
      job.reset();
      lock.lock();
      busy_until_[me.index] = Clock::time_point::min();
      --running_;
      continue;
    }
    if (stopping_) return;
    wait_for_work(me, lock);
  }
}

void ThreadPool::wait_for_work(Slot& me, std::unique_lock<std::mutex>& lock) {
  idle_.push_back(&me);
  for (;;) {
    if (me.woken) {
      me.woken = false;
      --waking_;
      return;
    }
    if (watcher_ == &me) {
      if (!watch(me, lock)) return;
    } else {
      me.cv.wait(lock);
    }
  }
}

// One look at the queue by the watcher, then one wait. Returns false when
// the watcher, the last idle thread, has left idle_ to take a job itself.
bool ThreadPool::watch(Slot& me, std::unique_lock<std::mutex>& lock) {
  bool poked = std::exchange(me.poked, false);
  auto now = Clock::now();
  // The threads woken already take the first jobs; each job after those
  // that has waited waits_.max gets a thread of its own.
  while (waited(now, waits_.max)) {
    Slot* other = take_idle(&me);
    if (other == nullptr) {
      idle_.erase(std::find(idle_.begin(), idle_.end(), &me));
      watcher_ = nullptr;
      watcher_has_deadline_ = false;
      return false;
    }
    other->cv.notify_one();
  }
  // The deadline is that of the oldest job no thread is on its way to.
  // With none waiting, a watcher that was just poked keeps watching one
  // period more: under load the job it was poked for is mostly taken by
  // then, and the posts of that period need not poke it again.
  std::optional<Clock::time_point> deadline;
  if (queue_.size() > waking_) {
    deadline = queue_[waking_].posted + waits_.max;
  } else if (poked) {
    deadline = now + waits_.max;
  }
  watcher_has_deadline_ = deadline.has_value();
  if (deadline) {
    me.cv.wait_until(lock, *deadline);
  } else {
    me.cv.wait(lock);
  }
  return true;
}

}  // namespace tarn::rt
