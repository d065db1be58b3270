// The threads a scenario runs on, and a join for its tasks.
#pragma once

#include "link.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace tarn::bench {

// The runtime of one scenario: `threads` threads run the I/O while the
// calling thread waits for the scenario's main task.
class Runner {
 public:
  explicit Runner(unsigned threads) : guard_(ctx_.get_executor()) {
    for (unsigned i = 0; i < std::max(1u, threads); ++i) {
      threads_.emplace_back([this] { ctx_.run(); });
    }
  }
  ~Runner() {
    guard_.reset();
    ctx_.stop();
    for (auto& t : threads_) t.join();
  }
  Executor executor() { return ctx_.get_executor(); }

  template <class T>
  T run(Task<T> task) {
    std::promise<T> promise;
    asio::co_spawn(
        ctx_,
        [](Task<T> task, std::promise<T>& promise) -> Task<void> {
          promise.set_value(co_await std::move(task));
        }(std::move(task), promise),
        [&](std::exception_ptr e) {
          if (e) promise.set_exception(e);
        });
    return promise.get_future().get();
  }

 private:
  asio::io_context ctx_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

// Waits until `count` tasks have called done(); keeps the first error and
// the time the last task finished. The waiter polls: the tasks run on
// other threads, and a timer may not be cancelled from there.
class Join {
 public:
  Join(const Executor& ex, int count) : timer_(ex), left_(count) {}
  void done(Result<void> outcome) {
    std::lock_guard lock(mutex_);
    if (!outcome && !error_) error_ = std::move(outcome).error();
    if (--left_ == 0) finished_ = Clock::now();
  }
  // When the last task finished; valid after wait().
  Clock::time_point finished() const { return finished_; }
  Task<Result<void>> wait() {
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (left_ == 0) break;
      }
      timer_.expires_after(std::chrono::milliseconds(10));
      boost::system::error_code ec;
      co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    if (error_) co_return *error_;
    co_return ok();
  }

 private:
  asio::steady_timer timer_;
  std::mutex mutex_;
  int left_;
  Clock::time_point finished_{};
  std::optional<Error> error_;
};

inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace tarn::bench
