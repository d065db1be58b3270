// Running a piece of a connection's work on its strand from anywhere.
#pragma once

#include "tarn/base/runtime.hpp"

#include <optional>
#include <utility>

namespace tarn::http2::detail {

// Awaits `task` on `strand`: directly when the caller already runs there,
// otherwise as a task of the strand that the caller waits for. (Results are
// passed through an optional: co_spawn wants a default-constructible value.)
template <class T>
Task<void> fill(std::optional<T>& out, Task<T> task) {
  out.emplace(co_await std::move(task));
}

template <class T, class Strand>
Task<T> run_on(const Strand& strand, Task<T> task) {
  if (strand.running_in_this_thread()) co_return co_await std::move(task);
  std::optional<T> out;
  co_await asio::co_spawn(strand, fill(out, std::move(task)), asio::use_awaitable);
  co_return std::move(*out);
}

}  // namespace tarn::http2::detail
