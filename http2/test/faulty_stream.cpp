/*
 * Passes a stream's operations on to an inner stream, except for the call its plan picks, which
 * fails or stalls. Each operation first asks the plan's next(); when picked, it awaits fault(),
 * whose error ends it, while an empty result lets the real operation go ahead. A stall lasts until
 * the plan's release() or the stream's cancel(). The plan's mode, release flag and wakes are
 * shared under its mutex.
 */
#include "faulty_stream.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>

namespace tarn::http2::testing {

void StreamFaultPlan::arm(int n, Mode mode) {
  {
    std::lock_guard g(mutex_);
    mode_ = mode;
    released_ = false;
    wakes_.clear();
  }
  // Comes after the mode and the release flag are set, so that a call picked under the new count
  // does not find the old ones.
  NthCall::arm(n);
}

void StreamFaultPlan::release() {
  std::vector<std::function<void()>> wakes;
  {
    std::lock_guard g(mutex_);
    released_ = true;
    // Taken out under the lock but run outside it, so a wake may use the plan again without
    // deadlock; a second release() finds none left.
    wakes.swap(wakes_);
  }
  for (auto& wake : wakes) wake();
}

bool StreamFaultPlan::released() const {
  std::lock_guard g(mutex_);
  return released_;
}

void StreamFaultPlan::on_release(std::function<void()> wake) {
  std::unique_lock g(mutex_);
  // Tested under the lock release() takes: a wake is either stored before the swap or run here at
  // once, so none is lost.
  if (!released_) {
    wakes_.push_back(std::move(wake));
    return;
  }
  g.unlock();
  wake();
}

bool StreamFaultPlan::next(std::string_view what, Mode& mode) {
  if (!NthCall::next(what)) return false;
  std::lock_guard g(mutex_);
  mode = mode_;
  return true;
}

Task<std::optional<Error>> FaultyStream::fault(StreamFaultPlan::Mode mode) {
  if (mode == StreamFaultPlan::Mode::Fail) {
    co_return Error::custom(ErrorKind::Other, "input/output error (injected)");
  }
  // After cancel() a stall must not park: no further cancel may come to end its wait.
  if (!cancelled_) {
    auto ex = co_await asio::this_coro::executor;
    auto timer = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
    auto at = stalled_.insert(stalled_.end(), timer);
    // Timers are not safe to touch from another thread: the release is
    // posted to the stream's own executor.
    plan_->on_release([ex, weak = std::weak_ptr<asio::steady_timer>(timer)] {
      asio::post(ex, [weak] {
        // A stall ended by cancel() leaves its wake in the plan, which may run it when the timer
        // is already gone.
        if (auto t = weak.lock()) t->cancel();
      });
    });
    boost::system::error_code ec;
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    stalled_.erase(at);
  }
  // Release and cancel both end the wait by cancelling the timer, so the error code cannot tell
  // them apart; this flag does.
  if (cancelled_) co_return Error::of_kind(ErrorKind::Interrupted);
  co_return std::nullopt;
}

Task<Result<std::size_t>> FaultyStream::read_some(std::span<std::uint8_t> buf) {
  StreamFaultPlan::Mode mode;
  if (plan_->next("read_some", mode)) {
    if (auto e = co_await fault(mode)) co_return std::move(*e);
  }
  co_return co_await inner_->read_some(buf);
}

Task<Result<void>> FaultyStream::write(std::span<const std::uint8_t> buf) {
  StreamFaultPlan::Mode mode;
  if (plan_->next("write", mode)) {
    if (auto e = co_await fault(mode)) co_return std::move(*e);
  }
  co_return co_await inner_->write(buf);
}

Task<Result<void>> FaultyStream::flush() {
  StreamFaultPlan::Mode mode;
  if (plan_->next("flush", mode)) {
    if (auto e = co_await fault(mode)) co_return std::move(*e);
  }
  co_return co_await inner_->flush();
}

Task<Result<void>> FaultyStream::shutdown() {
  StreamFaultPlan::Mode mode;
  if (plan_->next("shutdown", mode)) {
    if (auto e = co_await fault(mode)) co_return std::move(*e);
  }
  co_return co_await inner_->shutdown();
}

void FaultyStream::cancel() {
  cancelled_ = true;
  for (auto& timer : stalled_) timer->cancel();
  inner_->cancel();
}

}  // namespace tarn::http2::testing
