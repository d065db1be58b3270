#include "tarn/base/timer.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/redirect_error.hpp>

#include <cerrno>

namespace tarn::rt {

Task<void> sleep_for(Duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  boost::system::error_code ec;
  // The error goes into ec, so a cancelled timer ends the sleep early instead of throwing.
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

Deadline::Deadline(const Executor& ex, Duration after, std::function<void()> on_expiry)
    : timer_(ex, after), state_(std::make_shared<State>()) {
  state_->on_expiry = std::move(on_expiry);
  timer_.async_wait([state = state_](const boost::system::error_code& ec) {
    // Cancelling the timer cannot recall a handler already queued with success, so the flag is
    // checked as well.
    if (ec || state->cancelled) return;
    state->expired = true;
    auto fn = std::move(state->on_expiry);
    fn();
  });
}

Deadline::~Deadline() { cancel(); }

void Deadline::cancel() {
  if (state_->cancelled || state_->expired) return;
  state_->cancelled = true;
  state_->on_expiry = nullptr;
  timer_.cancel();
}

Duration RetryPause::next() {
  ++failures_;
  // From zero, with first_ at 1 s and most_ at 5 s, the pauses run 1, 2, 4, 5, 5.
  current_ = current_ == Duration::zero() ? first_ : std::min(current_ * 2, most_);
  return current_;
}

AcceptFailure classify_accept_failure(const boost::system::error_code& ec) {
  if (ec == asio::error::connection_aborted || ec == asio::error::interrupted ||
      ec == asio::error::would_block || ec == asio::error::try_again) {
    return AcceptFailure::Retry;
  }
  if (ec.category() == boost::system::system_category()) {
    switch (ec.value()) {
      case EPROTO:
      case EINTR: return AcceptFailure::Retry;
      case EMFILE:
      case ENFILE:
      case ENOBUFS:
      case ENOMEM: return AcceptFailure::Shortage;
      default: break;
    }
  }
  return AcceptFailure::Other;
}

}  // namespace tarn::rt
