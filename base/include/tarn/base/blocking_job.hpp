// A blocking call started on the pool now and waited for later, so that
// its caller goes on meanwhile: a read ahead of the reader, a write behind
// the writer.
//
// blocking() wakes the caller's thread for every result: the pool thread
// hands the completion to the caller's executor, and a worker asleep in
// epoll is interrupted for it. A BlockingJob that has finished by the time
// it is waited for hands its result over on the spot, with no thread woken
// and no hand-off at all; only a wait that comes first costs the wake-up.
//
// A job dropped without being waited for still runs to its end, and its
// result is destroyed on the pool thread. Whatever the call touches must
// therefore belong to the call (captured by value, or shared with it),
// never to the one who started it. The call's captures are destroyed
// before its result is handed over.
#pragma once

#include "tarn/base/runtime.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/execution/outstanding_work.hpp>

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

namespace tarn::rt {

template <class T>
class BlockingJob {
  static_assert(!std::is_void_v<T>, "a job returns a value");

  // The coroutine waiting for the result, when it came first, with its
  // executor, which counts the wait as outstanding work of its context.
  struct Waiter {
    Executor executor;
    asio::any_completion_handler<void()> handler;
  };
  struct State {
    std::mutex mutex;
    bool done = false;
    std::optional<T> value;
    std::exception_ptr error;
    std::optional<Waiter> waiter;
  };

 public:
  // No job.
  BlockingJob() = default;

  // Starts `fn` on the blocking pool of `ex`'s context.
  template <class F>
    requires std::is_same_v<std::invoke_result_t<F&>, T>
  static BlockingJob start(const Executor& ex, F fn) {
    BlockingJob job;
    job.state_ = std::make_shared<State>();
    blocking_pool_of(ex).pool().post(
        [s = job.state_, fn = std::optional<F>(std::move(fn))]() mutable {
          try {
            s->value.emplace((*fn)());
          } catch (...) {
            s->error = std::current_exception();
          }
          // What the call holds goes before its result is handed over: a
          // waiter that has the result knows the call let go of it.
          fn.reset();
          std::optional<Waiter> waiter;
          {
            std::lock_guard lock(s->mutex);
            s->done = true;
            waiter = std::move(s->waiter);
          }
          if (waiter) resume(std::move(*waiter));
        });
    return job;
  }

  // Whether a job was started and not yet waited for.
  explicit operator bool() const { return state_ != nullptr; }

  // Whether the call has finished: a wait() now does not suspend.
  bool done() const {
    std::lock_guard lock(state_->mutex);
    return state_->done;
  }

  // The call's result, resumed on the caller's own executor; an exception
  // or panic inside the call comes out here. Once per job: afterwards the
  // job is empty.
  Task<T> wait() {
    auto s = std::move(state_);
    bool done;
    {
      std::lock_guard lock(s->mutex);
      done = s->done;
    }
    if (!done) {
      // Named before the co_await: g++ 12 destroys a capturing lambda
      // temporary inside a co_await expression at the wrong address.
      auto park = [s](auto handler) {
        Executor ex = asio::prefer(asio::get_associated_executor(handler),
                                   asio::execution::outstanding_work.tracked);
        Waiter waiter{std::move(ex), asio::any_completion_handler<void()>(std::move(handler))};
        std::unique_lock lock(s->mutex);
        if (!s->done) {
          s->waiter.emplace(std::move(waiter));
          return;
        }
        // Finished in the moment between the look and now.
        lock.unlock();
        resume(std::move(waiter));
      };
      co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(park,
                                                                           asio::use_awaitable);
    }
    if (s->error) std::rethrow_exception(s->error);
    co_return std::move(*s->value);
  }

 private:
  // As blocking() hands its results back: deferred to the waiter's
  // executor, with work of its context held until the hand-back returned.
  static void resume(Waiter waiter) {
    auto work = asio::make_work_guard(waiter.executor);
    asio::defer(waiter.executor,
                [handler = std::move(waiter.handler)]() mutable { std::move(handler)(); });
  }

  std::shared_ptr<State> state_;
};

}  // namespace tarn::rt
