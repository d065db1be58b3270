// Deadlines, the pauses between retries, and which accept failures pass.
#include "tarn/base/timer.hpp"

#include <gtest/gtest.h>
#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <cerrno>
#include <future>
#include <optional>
#include <thread>

namespace tarn {
namespace {

using namespace std::chrono_literals;

TEST(Deadline, ActsOnceItPassesAndNotWhenCancelledOrGone) {
  asio::io_context ctx;
  auto strand = asio::make_strand(ctx);
  int fired = 0;
  rt::Deadline passes(strand, 1ms, [&] { ++fired; });
  rt::Deadline cancelled(strand, 1ms, [&] { fired += 10; });
  cancelled.cancel();
  std::optional<rt::Deadline> gone;
  gone.emplace(strand, 1ms, [&] { fired += 100; });
  gone.reset();
  rt::Deadline later(strand, 1h, [&] { fired += 1000; });
  ctx.run_for(100ms);
  EXPECT_EQ(fired, 1);
  EXPECT_TRUE(passes.expired());
  EXPECT_FALSE(cancelled.expired());
  EXPECT_FALSE(later.expired());
  // Cancelling after it acted changes nothing.
  passes.cancel();
  EXPECT_TRUE(passes.expired());
}

TEST(Deadline, CancelledAfterItsTimerFiredButBeforeItsHandlerRanDoesNotAct) {
  asio::io_context ctx;
  auto strand = asio::make_strand(ctx);
  auto guard = asio::make_work_guard(ctx);
  std::atomic<int> fired = 0;
  std::optional<rt::Deadline> deadline;
  std::promise<void> done;
  asio::post(strand, [&] {
    deadline.emplace(strand, 1ms, [&] { ++fired; });
    // Holds the strand while the other thread sees the timer fire and
    // queues its handler behind this one; then the owner lets go.
    std::this_thread::sleep_for(50ms);
    deadline->cancel();
    asio::post(strand, [&] { done.set_value(); });
  });
  std::thread other([&] { ctx.run(); });
  std::thread self([&] { ctx.run(); });
  done.get_future().wait();
  guard.reset();
  ctx.stop();
  other.join();
  self.join();
  EXPECT_EQ(fired, 0);
  EXPECT_FALSE(deadline->expired());
}

TEST(RetryPause, DoublesUpToItsLongestAndStartsOverAfterASuccess) {
  rt::RetryPause pause(10ms, 50ms);
  EXPECT_EQ(pause.next(), rt::Duration(10ms));
  EXPECT_EQ(pause.next(), rt::Duration(20ms));
  EXPECT_EQ(pause.next(), rt::Duration(40ms));
  EXPECT_EQ(pause.next(), rt::Duration(50ms));
  EXPECT_EQ(pause.next(), rt::Duration(50ms));
  EXPECT_EQ(pause.failures(), 5u);
  pause.reset();
  EXPECT_EQ(pause.failures(), 0u);
  EXPECT_EQ(pause.next(), rt::Duration(10ms));
}

TEST(AcceptFailure, ShortagesPauseVanishedPeersRetryAndTheRestAreTheListeners) {
  struct Case {
    boost::system::error_code ec;
    rt::AcceptFailure kind;
  };
  auto sys = [](int e) { return boost::system::error_code(e, boost::system::system_category()); };
  Case cases[] = {
      {sys(EMFILE), rt::AcceptFailure::Shortage},
      {sys(ENFILE), rt::AcceptFailure::Shortage},
      {sys(ENOBUFS), rt::AcceptFailure::Shortage},
      {sys(ENOMEM), rt::AcceptFailure::Shortage},
      {asio::error::connection_aborted, rt::AcceptFailure::Retry},
      {sys(EPROTO), rt::AcceptFailure::Retry},
      {asio::error::interrupted, rt::AcceptFailure::Retry},
      {asio::error::bad_descriptor, rt::AcceptFailure::Other},
      {asio::error::invalid_argument, rt::AcceptFailure::Other},
      {asio::error::operation_aborted, rt::AcceptFailure::Other},
  };
  for (auto& c : cases) {
    EXPECT_EQ(rt::classify_accept_failure(c.ec), c.kind) << c.ec.message();
  }
}

}  // namespace
}  // namespace tarn
