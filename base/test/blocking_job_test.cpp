#include "tarn/base/blocking_job.hpp"
#include "tarn/testing/run_task.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

namespace tarn {
namespace {

using namespace std::chrono_literals;
using testing::run_task;

// Spins until `job` has finished on the pool.
template <class T>
void until_done(const rt::BlockingJob<T>& job) {
  for (auto end = std::chrono::steady_clock::now() + 10s; !job.done();) {
    ASSERT_LT(std::chrono::steady_clock::now(), end) << "the job never finished";
    std::this_thread::sleep_for(1ms);
  }
}

TEST(BlockingJob, AResultReadyBeforeTheWaitIsTakenWithoutAHandOff) {
  asio::io_context ctx;
  auto job = rt::BlockingJob<std::string>::start(ctx.get_executor(), [] { return thread_name(); });
  until_done(job);
  // Nothing was posted to the context for it: the wait finishes on the
  // spot, so the coroutine completes within its first step.
  std::optional<std::string> got;
  asio::co_spawn(
      ctx, [&]() -> Task<void> { got = co_await job.wait(); }, asio::detached);
  ctx.poll_one();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, "tarn-blocking");
  EXPECT_FALSE(job) << "a job is waited for once";
}

TEST(BlockingJob, AWaitThatComesFirstIsResumedOnTheCallersExecutor) {
  rt::Runtime runtime(2, 2);
  std::promise<void> release;
  auto released = release.get_future().share();
  std::promise<std::pair<int, bool>> out;
  auto strand = rt::make_strand(runtime.executor());
  rt::spawn(strand, [&]() -> Task<void> {
    auto job = rt::BlockingJob<int>::start(strand, [released] {
      released.wait();
      return 42;
    });
    release.set_value();
    int v = co_await job.wait();
    out.set_value({v, strand.running_in_this_thread()});
  });
  auto [value, on_strand] = out.get_future().get();
  EXPECT_EQ(value, 42);
  EXPECT_TRUE(on_strand);
}

TEST(BlockingJob, AnExceptionInTheCallComesOutOfTheWait) {
  asio::io_context ctx;
  auto job = rt::BlockingJob<int>::start(ctx.get_executor(),
                                         []() -> int { throw std::runtime_error("disk on fire"); });
  EXPECT_THROW(run_task(ctx, job.wait()), std::runtime_error);
}

TEST(BlockingJob, ADroppedJobRunsToItsEndAndLetsGoOfWhatItOwns) {
  asio::io_context ctx;
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<bool> ran{false};
  auto owned = std::make_shared<int>(7);
  std::weak_ptr<int> seen = owned;
  {
    auto job = rt::BlockingJob<int>::start(ctx.get_executor(), [owned, released, &ran] {
      released.wait();
      ran = true;
      return *owned;
    });
    owned.reset();
  }  // dropped while the call waits
  EXPECT_FALSE(seen.expired()) << "the call still owns its capture";
  release.set_value();
  for (auto end = std::chrono::steady_clock::now() + 10s; !seen.expired();) {
    ASSERT_LT(std::chrono::steady_clock::now(), end) << "the call's capture was never let go";
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace tarn
