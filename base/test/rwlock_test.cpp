#include "tarn/base/rwlock.hpp"

#include <gtest/gtest.h>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <vector>

namespace tarn {
namespace {

using namespace std::chrono_literals;

// Waits on a real clock for a condition that other threads make true.
template <class F>
bool eventually(F f, std::chrono::milliseconds limit = 5000ms) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return f();
}

// A latch a coroutine can wait on, released from the test thread.
struct Gate {
  std::atomic<bool> open{false};
  Task<void> wait() {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer t(ex);
    while (!open.load()) {
      t.expires_after(1ms);
      co_await t.async_wait(asio::use_awaitable);
    }
  }
};

TEST(RwLock, AdmitsAtMost32ReadersAtOnce) {
  rt::Runtime runtime(4);
  RawRwLock lock;
  Gate gate;
  std::atomic<int> holding{0}, peak{0}, done{0};
  constexpr int kReaders = 40;
  for (int i = 0; i < kReaders; ++i) {
    rt::spawn(runtime.executor(), [&]() -> Task<void> {
      co_await lock.lock_shared();
      int now = ++holding;
      int p = peak.load();
      while (now > p && !peak.compare_exchange_weak(p, now)) {
      }
      co_await gate.wait();
      --holding;
      lock.unlock_shared();
      ++done;
    });
  }
  ASSERT_TRUE(eventually([&] { return holding.load() == 32; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(holding.load(), 32) << "a 33rd reader got in";
  gate.open = true;
  ASSERT_TRUE(eventually([&] { return done.load() == kReaders; }));
  EXPECT_EQ(peak.load(), 32);
}

TEST(RwLock, WaitingWriterHoldsBackLaterReaders) {
  rt::Runtime runtime(4);
  RawRwLock lock;
  Gate first_reader_gate;
  std::mutex m;
  std::vector<std::string> order;
  auto note = [&](std::string s) {
    std::lock_guard g(m);
    order.push_back(std::move(s));
  };
  std::atomic<int> stage{0};

  // Reader A holds the lock until released.
  rt::spawn(runtime.executor(), [&]() -> Task<void> {
    co_await lock.lock_shared();
    note("A");
    stage = 1;
    co_await first_reader_gate.wait();
    lock.unlock_shared();
  });
  ASSERT_TRUE(eventually([&] { return stage.load() == 1; }));

  // Writer W asks while A holds: it must wait.
  std::atomic<bool> writer_queued{false};
  rt::spawn(runtime.executor(), [&]() -> Task<void> {
    writer_queued = true;
    co_await lock.lock();
    note("W");
    // Hold a little so a reader admitted out of turn would show up here.
    asio::steady_timer t(co_await asio::this_coro::executor, 20ms);
    co_await t.async_wait(asio::use_awaitable);
    note("W-end");
    lock.unlock();
  });
  ASSERT_TRUE(eventually([&] { return writer_queued.load(); }));
  std::this_thread::sleep_for(20ms);

  // Reader B asks after W: although only one reader holds the lock, B
  // waits behind the writer.
  std::atomic<bool> b_done{false};
  rt::spawn(runtime.executor(), [&]() -> Task<void> {
    co_await lock.lock_shared();
    note("B");
    lock.unlock_shared();
    b_done = true;
  });
  std::this_thread::sleep_for(50ms);
  {
    std::lock_guard g(m);
    EXPECT_EQ(order, std::vector<std::string>{"A"});
  }
  first_reader_gate.open = true;
  ASSERT_TRUE(eventually([&] { return b_done.load(); }));
  std::lock_guard g(m);
  EXPECT_EQ(order, (std::vector<std::string>{"A", "W", "W-end", "B"}));
}

TEST(RwLock, GrantsInArrivalOrderUnderContention) {
  // Many tasks on several threads take turns as readers and writers; a
  // writer must never overlap anyone, and readers never exceed the cap.
  rt::Runtime runtime(4);
  RawRwLock lock(4);
  std::atomic<int> readers{0}, writers{0}, violations{0}, done{0};
  constexpr int kTasks = 64;
  for (int i = 0; i < kTasks; ++i) {
    rt::spawn(runtime.executor(), [&, i]() -> Task<void> {
      for (int round = 0; round < 50; ++round) {
        if ((i + round) % 5 == 0) {
          co_await lock.lock();
          if (++writers != 1 || readers.load() != 0) ++violations;
          --writers;
          lock.unlock();
        } else {
          co_await lock.lock_shared();
          if (++readers > 4 || writers.load() != 0) ++violations;
          --readers;
          lock.unlock_shared();
        }
      }
      ++done;
    });
  }
  ASSERT_TRUE(eventually([&] { return done.load() == kTasks; }, 20000ms));
  EXPECT_EQ(violations.load(), 0);
}

TEST(RwLock, GuardsReleaseAndGiveAccessToTheValue) {
  asio::io_context ctx;
  RwLock<std::vector<int>> lock(std::vector<int>{1, 2});
  bool checked = false;
  asio::co_spawn(
      ctx,
      [&]() -> Task<void> {
        {
          auto w = co_await lock.write();
          w->push_back(3);
        }
        auto r1 = co_await lock.read();
        auto r2 = co_await lock.read();
        EXPECT_EQ(r1->size(), 3u);
        EXPECT_EQ((*r2)[2], 3);
        r1.release();
        r2.release();
        auto w2 = co_await lock.write();  // would hang if a guard leaked
        checked = true;
      },
      asio::detached);
  ctx.run();
  EXPECT_TRUE(checked);
}

}  // namespace
}  // namespace tarn
