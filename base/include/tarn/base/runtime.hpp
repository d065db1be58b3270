// The asynchronous runtime: worker threads, detached tasks and a pool for
// blocking work, on Boost.Asio with C++20 coroutines.
//
// Every wait on I/O is a coroutine (`Task<T>`). File work and other blocking
// calls go through `blocking()`, which runs them on the pool and resumes the
// caller on its own executor, so they never stall the threads that serve
// connections.
#pragma once

#include "tarn/base/error.hpp"
#include "tarn/base/log.hpp"
#include "tarn/base/panic.hpp"
#include "tarn/base/result.hpp"
#include "tarn/base/thread_pool.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <atomic>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace tarn {

namespace asio = boost::asio;

template <class T = void>
using Task = asio::awaitable<T>;
using Executor = asio::any_io_executor;

// Turns an Asio error code into an Error. The end of a stream becomes an
// UnexpectedEof error ("unexpected end of file").
Error io_error(const boost::system::error_code& ec);

namespace rt {

// The pool on which blocking calls run. Attached to an execution context as
// a service, so every coroutine finds the pool of the context it runs on; a
// context that was not given one gets a small pool of its own on first use.
class BlockingPool : public asio::execution_context::service {
 public:
  using key_type = BlockingPool;
  static inline asio::execution_context::id id;

  explicit BlockingPool(asio::execution_context& owner);
  BlockingPool(asio::execution_context& owner, std::shared_ptr<ThreadPool> pool);
  ThreadPool& pool() { return *pool_; }

 private:
  void shutdown() override {}
  std::shared_ptr<ThreadPool> pool_;
};

BlockingPool& blocking_pool_of(const Executor& ex);

// Runs `fn` on the blocking pool and resumes the caller on its executor with
// fn's result. A panic or exception inside fn reaches the caller.
template <class F>
Task<std::invoke_result_t<F>> blocking(F fn) {
  using R = std::invoke_result_t<F>;
  auto ex = co_await asio::this_coro::executor;
  ThreadPool* pool = &blocking_pool_of(ex).pool();
  if constexpr (std::is_void_v<R>) {
    co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr)>(
        [pool, &fn](auto handler) {
          pool->post([fn = std::move(fn), handler = std::move(handler)]() mutable {
            std::exception_ptr error;
            try {
              fn();
            } catch (...) {
              error = std::current_exception();
            }
            // Deferred, not posted: the caller's strand then goes on with
            // its queued work on the worker that takes it up, instead of
            // handing it to another worker (see make_strand).
            auto hex = asio::get_associated_executor(handler);
            // Work of the caller's context until the hand-back has returned,
            // so that context (block_on's own, say) cannot run out of work
            // and be destroyed while this thread is still waking it.
            auto work = asio::make_work_guard(hex);
            asio::defer(hex, [handler = std::move(handler), error]() mutable { handler(error); });
          });
        },
        asio::use_awaitable);
  } else {
    std::optional<R> out;
    co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr)>(
        [pool, &fn, &out](auto handler) {
          pool->post([fn = std::move(fn), &out, handler = std::move(handler)]() mutable {
            std::exception_ptr error;
            try {
              out.emplace(fn());
            } catch (...) {
              error = std::current_exception();
            }
            // Deferred, not posted: the caller's strand then goes on with
            // its queued work on the worker that takes it up, instead of
            // handing it to another worker (see make_strand).
            auto hex = asio::get_associated_executor(handler);
            // Work of the caller's context until the hand-back has returned,
            // so that context (block_on's own, say) cannot run out of work
            // and be destroyed while this thread is still waking it.
            auto work = asio::make_work_guard(hex);
            asio::defer(hex, [handler = std::move(handler), error]() mutable { handler(error); });
          });
        },
        asio::use_awaitable);
    co_return std::move(*out);
  }
}

// Starts `task` as a detached task. A panic inside it ends the task only;
// the panic hook has reported it.
void spawn(const Executor& ex, Task<void> task);

// Starts the coroutine that `fn()` makes as a detached task, keeping `fn`
// (and so a lambda's captures) alive inside the task for as long as it runs.
template <class F>
  requires std::is_same_v<std::invoke_result_t<F&>, Task<void>>
void spawn(const Executor& ex, F fn) {
  spawn(ex, [](F f) -> Task<void> { co_await f(); }(std::move(fn)));
}

// The failure-logging task wrapper: starts `task` detached and, when it ends
// with an error, logs `context` followed by the error's chain at error level
// as one record.
void spawn_logged(const Executor& ex, Task<Result<void>> task, std::string context);

// The log target of the failure-logging wrapper's records.
inline constexpr std::string_view kTaskTarget = "tarn_server::task";

namespace detail {
template <class T>
Task<void> fill(std::optional<T>& out, Task<T> task) {
  out.emplace(co_await std::move(task));
}
}  // namespace detail

// Awaits `task` as work of `strand` and resumes the caller on its own
// executor. The task runs inline only when the calling coroutine itself
// belongs to `strand`. Which thread we are on says nothing: a handler of
// another strand may run nested inside one of `strand`'s handlers on the
// same thread, and a task taken over by such a coroutine would resume its
// later steps outside `strand`, racing with the strand's own work.
// (Results pass through an optional: co_spawn wants a default-constructible
// value.)
template <class T, class Strand>
Task<T> run_on(const Strand& strand, Task<T> task) {
  Executor current = co_await asio::this_coro::executor;
  if (current == Executor(strand)) co_return co_await std::move(task);
  std::optional<T> out;
  co_await asio::co_spawn(strand, detail::fill(out, std::move(task)), asio::use_awaitable);
  co_return std::move(*out);
}

// A strand for one connection's work. When a handler of the strand ends and
// more are queued, the strand goes on on the same thread instead of being
// posted to the worker pool as new work, which would wake another worker
// to take it over: on a busy connection that hands every frame from one
// thread to the other. Work posted to the strand from outside still wakes
// a worker as usual.
inline asio::strand<Executor> make_strand(const Executor& ex) {
  return asio::make_strand(Executor(asio::prefer(ex, asio::execution::relationship.continuation)));
}

// The executors of a runtime's workers, handed out in turn; or one
// executor, handed out every time (tests, single-threaded callers).
// Copies share the turn.
class Workers {
 public:
  Workers(Executor one);  // NOLINT(google-explicit-constructor): one worker
  explicit Workers(std::vector<Executor> each);
  // The executor of the worker whose turn it is.
  Executor next() const;

 private:
  std::shared_ptr<const std::vector<Executor>> each_;
  std::shared_ptr<std::atomic<std::size_t>> turn_;
};

// How many blocking calls run at once: the file work of this many requests
// waits on the disk side by side before the next waits for a thread. The
// pool keeps work on the threads that are awake (thread_pool.hpp), so the
// ones not needed sleep and cost only their stacks' address space. A
// transfer keeps one call under way at a time (its read ahead or its write
// behind, dav/), so 16 serve 16 transfers from the disk at once and leave
// nobody's listing or small file waiting behind a slow one for long. To be
// tuned on the device, whose flash serves calls side by side as it does.
inline constexpr std::size_t kBlockingThreads = 16;

// A multi-threaded runtime: `workers` threads run spawned tasks; the thread
// that calls block_on() runs the main operation to its end.
//
// Each worker thread runs a queue of its own. Work placed on a worker (a
// task, a connection's strand, the sockets and timers made on its
// executor) stays on that thread: the completions of a busy connection are
// not handed from one thread to the other, which with a shared queue cost
// a thread switch or two per tunnel frame. Work is spread by placing it:
// executor() gives each caller the next worker in turn.
class Runtime {
 public:
  explicit Runtime(unsigned workers = default_workers(),
                   std::size_t blocking_threads = kBlockingThreads);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  static unsigned default_workers();

  // The executor of the next worker in turn.
  Executor executor() { return workers_.next(); }
  // Every worker, for callers that place work themselves (one connection
  // per worker in turn).
  const Workers& workers() const { return workers_; }

  // Runs `main` on the calling thread until it completes and returns its
  // result. An exception escaping `main` is rethrown here after the panic
  // hook ran for it.
  template <class T>
  T block_on(Task<T> main) {
    asio::io_context main_ctx;
    asio::make_service<BlockingPool>(main_ctx, pool_);
    std::exception_ptr error;
    std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> out;
    asio::co_spawn(main_ctx, std::move(main), [&](std::exception_ptr e, auto... value) {
      error = e;
      if constexpr (!std::is_void_v<T>) {
        if (!e) out.emplace(std::move(value)...);
      }
    });
    main_ctx.run();
    if (error) std::rethrow_exception(error);
    if constexpr (!std::is_void_v<T>) return std::move(*out);
  }

 private:
  using Guard = asio::executor_work_guard<asio::io_context::executor_type>;
  // A worker's queue, run by one thread.
  class WorkerContext : public asio::io_context {
   public:
    WorkerContext() : asio::io_context(1) {}
    // Destroys the work it still holds, without running it.
    void drop_work() { shutdown(); }
  };
  static std::vector<std::unique_ptr<WorkerContext>> make_contexts(unsigned n);
  std::shared_ptr<ThreadPool> pool_;
  std::vector<std::unique_ptr<WorkerContext>> contexts_;
  std::vector<Guard> guards_;
  Workers workers_;
  std::vector<std::thread> threads_;
};

}  // namespace rt
}  // namespace tarn
