// The wake-ups between coroutines of one strand.
#include "tarn/base/event.hpp"
#include "tarn/base/runtime.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <future>
#include <memory>

namespace tarn::rt {
namespace {

using namespace std::chrono_literals;

TEST(Event, ResumesTheWaiterAfterTheNotifierAndKeepsAnEarlyNotify) {
  rt::Runtime runtime{2, 1};
  auto strand = rt::make_strand(runtime.executor());
  Event event(strand);

  // A parked waiter goes on after the handler that notified it, never
  // inside notify(): notifiers are nghttp2 callbacks.
  std::promise<bool> seen;
  bool notifier_done = false;
  rt::spawn(strand, [&]() -> Task<void> {
    co_await event.wait();
    seen.set_value(notifier_done);
  });
  asio::post(strand, [&] {
    event.notify();
    notifier_done = true;
  });
  auto woke = seen.get_future();
  ASSERT_EQ(woke.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(woke.get()) << "the waiter ran inside notify()";

  // A notify with nobody waiting is kept for the next wait.
  std::promise<void> second;
  asio::post(strand, [&] { event.notify(); });
  rt::spawn(strand, [&]() -> Task<void> {
    co_await event.wait();
    second.set_value();
  });
  EXPECT_EQ(second.get_future().wait_for(10s), std::future_status::ready);
}

TEST(Event, AWaiterStillParkedWhenItsContextShutsDownIsDestroyedWithIt) {
  // The coroutine keeps the Event's owner alive: left to the Event, the
  // two would keep each other forever.
  struct Owner {
    explicit Owner(const Executor& ex) : event(ex) {}
    Event event;
  };
  struct Mark {
    bool& gone;
    ~Mark() { gone = true; }
  };
  bool frame_gone = false;
  std::weak_ptr<Owner> watch;
  {
    asio::io_context ctx;
    auto strand = rt::make_strand(ctx.get_executor());
    auto owner = std::make_shared<Owner>(strand);
    watch = owner;
    rt::spawn(strand, [owner, &frame_gone]() -> Task<void> {
      Mark mark{frame_gone};
      co_await owner->event.wait();
      ADD_FAILURE() << "resumed without a notify";
    });
    owner.reset();
    ctx.poll();
    ASSERT_FALSE(frame_gone) << "the waiter did not park";
  }
  EXPECT_TRUE(frame_gone);
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace tarn::rt
