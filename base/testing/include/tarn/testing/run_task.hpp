// Runs a coroutine to its end from a test's plain code.
#pragma once

#include "tarn/base/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <optional>
#include <stdexcept>
#include <utility>

namespace tarn::testing {

// Runs `task` on `ctx`, on this thread, until the task is done: other work
// on `ctx` (the test's sockets and timers) runs meanwhile and may remain.
// An exception from the task escapes; a context that runs out of work
// before the task is done throws instead of hanging.
inline void run_task(asio::io_context& ctx, Task<void> task) {
  bool done = false;
  std::exception_ptr error;
  asio::co_spawn(ctx, std::move(task), [&](std::exception_ptr e) {
    error = e;
    done = true;
  });
  ctx.restart();
  while (!done) {
    if (ctx.run_one() == 0) throw std::runtime_error("task did not complete");
  }
  if (error) std::rethrow_exception(error);
}

template <class T>
T run_task(asio::io_context& ctx, Task<T> task) {
  std::optional<T> out;
  run_task(ctx, [](Task<T> task, std::optional<T>& out) -> Task<void> {
    out.emplace(co_await std::move(task));
  }(std::move(task), out));
  return std::move(*out);
}

// The same on a context of its own.
inline void run_task(Task<void> task) {
  asio::io_context ctx;
  run_task(ctx, std::move(task));
}

template <class T>
T run_task(Task<T> task) {
  asio::io_context ctx;
  return run_task(ctx, std::move(task));
}

}  // namespace tarn::testing
