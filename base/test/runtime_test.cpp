#include "tarn/base/runtime.hpp"
#include "tarn/testing/log_capture.hpp"
#include "thread_sleeps.hpp"

#include <gtest/gtest.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <mutex>
#include <set>

namespace tarn {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

// The mutex is needed because the hook appends from runtime threads while the test polls count().
// The hook holds this, so declare the recorder before the Runtime: locals go in reverse order, and
// the runtime is then destroyed while the recorder still exists.
struct HookRecorder {
  std::mutex m;
  std::vector<std::tuple<std::string, std::string, std::optional<PanicSite>>> seen;
  HookRecorder() {
    set_panic_hook([this](const PanicInfo& info) {
      std::lock_guard g(m);
      seen.emplace_back(std::string(info.thread_name), std::string(info.message), info.site);
    });
  }
  ~HookRecorder() { set_panic_hook(nullptr); }
  std::size_t count() {
    std::lock_guard g(m);
    return seen.size();
  }
};

TEST(Runtime, BlockingWorkRunsOnThePoolAndResumesOnTheCaller) {
  rt::Runtime runtime(2, 2);
  std::promise<std::pair<std::string, std::string>> names;
  rt::spawn(runtime.executor(), [&]() -> Task<void> {
    // The name is taken once in the pool and once after the co_await, so the pair shows both the
    // hop away and the return.
    std::string inside = co_await rt::blocking([] { return thread_name(); });
    names.set_value({inside, thread_name()});
  });
  auto [inside, after] = names.get_future().get();
  EXPECT_EQ(inside, "tarn-blocking");
  EXPECT_EQ(after, "tarn-worker");
}

TEST(Runtime, BlockOnRunsTheMainOperationOnTheCallingThread) {
  rt::Runtime runtime(2, 1);
  // Names the calling thread so that the check inside the coroutine can tell it from a worker.
  set_thread_name("main");
  int v = runtime.block_on([]() -> Task<int> {
    EXPECT_EQ(thread_name(), "main");
    int x = co_await rt::blocking([] { return 20; });
    co_return x + 1;
  }());
  EXPECT_EQ(v, 21);
}

TEST(Runtime, FailureLoggingWrapperLogsContextThenCauses) {
  auto& capture = testing::LogCapture::install();
  capture.clear();
  rt::Runtime runtime(2, 1);
  rt::spawn_logged(
      runtime.executor(),
      []() -> Task<Result<void>> { co_return Error::msg("root").context("connection errored"); }(),
      "encrypted connection errored");
  rt::spawn_logged(
      runtime.executor(), []() -> Task<Result<void>> { co_return ok(); }(), "never logged");
  ASSERT_TRUE(capture.wait_for("encrypted connection errored", 5s));
  std::this_thread::sleep_for(20ms);
  auto records = capture.find("errored");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, log::Level::Error);
  EXPECT_EQ(records[0].target, rt::kTaskTarget);
  EXPECT_EQ(records[0].message,
            "encrypted connection errored\n\nCaused by:\n    0: connection errored\n    1: root");
  EXPECT_TRUE(capture.find("never logged").empty());
}

TEST(Runtime, PanicInATaskEndsOnlyThatTask) {
  HookRecorder hook;
  rt::Runtime runtime(2, 1);
  std::promise<void> survivor;
  rt::spawn(runtime.executor(), []() -> Task<void> {
    panic("boom");
    // Never reached, but its presence makes the lambda a coroutine, so the panic is raised within
    // the task and not by a plain function call.
    co_return;
  });
  rt::spawn(runtime.executor(), []() -> Task<void> {
    throw 42;  // carries no text
    co_return;
  });
  rt::spawn(runtime.executor(), []() -> Task<void> {
    throw std::runtime_error("escaped");
    co_return;
  });
  rt::spawn(runtime.executor(), [&]() -> Task<void> {
    survivor.set_value();
    co_return;
  });
  survivor.get_future().get();
  // The survivor may finish on one worker before the other has reported its failures, so the count
  // is polled for about a second (500 times 2 ms) before the check.
  for (int i = 0; i < 500 && hook.count() < 3; ++i) std::this_thread::sleep_for(2ms);
  // Held to the end of the test. Calling hook.count() below this line would deadlock, as the mutex
  // is not recursive.
  std::lock_guard g(hook.m);
  ASSERT_EQ(hook.seen.size(), 3u);
  std::map<std::string, std::optional<PanicSite>> by_message;
  for (auto& [thread, message, site] : hook.seen) {
    EXPECT_EQ(thread, "tarn-worker");
    by_message[message] = site;
  }
  ASSERT_TRUE(by_message.count("boom"));
  ASSERT_TRUE(by_message["boom"].has_value());
  EXPECT_NE(by_message["boom"]->file.find("runtime_test.cpp"), std::string::npos);
  // The text reported for the thrown int, which has no message of its own. A plain exception
  // reports its what() but no site; panic() also records the file it was called from.
  EXPECT_TRUE(by_message.count("Box<Any>"));
  EXPECT_TRUE(by_message.count("escaped"));
  EXPECT_FALSE(by_message["escaped"].has_value());
}

TEST(Runtime, PanicInsideBlockingWorkReachesTheCaller) {
  HookRecorder hook;
  rt::Runtime runtime(1, 1);
  EXPECT_THROW(
      runtime.block_on([]() -> Task<void> { co_await rt::blocking([] { panic("in pool"); }); }()),
      PanicUnwind);
  ASSERT_EQ(hook.count(), 1u);
  EXPECT_EQ(std::get<0>(hook.seen[0]), "tarn-blocking");
}

// A coroutine of strand `a` resumed by a completion from strand `b` runs
// nested inside b's handler on the same thread. If it then hands work to `b`
// that waits, that work must still resume on `b`, not on `a`.
TEST(Runtime, RunOnKeepsTheTaskOnTheStrandWhenStrandsNest) {
  asio::io_context ctx;
  auto a = asio::make_strand(ctx.get_executor());
  auto b = asio::make_strand(ctx.get_executor());
  auto noop = []() -> Task<bool> { co_return true; };
  auto wait_then_ask = [](decltype(b) strand) -> Task<bool> {
    // The timer takes the executor this coroutine was started on, so the wait resumes wherever
    // run_on() really placed it. With noop(), which never suspends, a wrong placement would not
    // show.
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
    co_await timer.async_wait(asio::use_awaitable);
    co_return strand.running_in_this_thread();
  };
  std::optional<bool> nested;
  std::optional<bool> on_b;
  rt::spawn(a, [&]() -> Task<void> {
    (void)co_await rt::run_on(b, noop());
    nested = b.running_in_this_thread();
    on_b = co_await rt::run_on(b, wait_then_ask(b));
  });
  // One thread runs both strands, so comparing thread ids would prove nothing; the test asks the
  // strand itself.
  ctx.run();
  ASSERT_TRUE(nested.value_or(false)) << "the nesting this test is about did not happen";
  ASSERT_TRUE(on_b.has_value());
  EXPECT_TRUE(*on_b);
}

// Each worker runs its own queue: executors handed out in turn belong to
// different threads, and everything placed on one worker (a strand, the
// continuations after blocking work) stays on its thread.
TEST(Runtime, WorkIsPlacedOnEachWorkerInTurnAndStaysThere) {
  rt::Runtime runtime(2, 2);
  // With two workers the third request comes round to the first again, hence turn[0] equals
  // turn[2].
  std::array<Executor, 3> turn{runtime.executor(), runtime.executor(), runtime.executor()};
  EXPECT_NE(turn[0], turn[1]);
  EXPECT_EQ(turn[0], turn[2]);

  // Returns 41 thread ids: one at the start, then two in each of 20 rounds, after blocking work
  // and after a timer. Waiting on the future keeps seen and strand alive until the coroutine has
  // delivered them.
  auto thread_of_each_step = [](Executor ex) {
    std::promise<std::vector<std::thread::id>> seen;
    auto strand = rt::make_strand(ex);
    rt::spawn(strand, [&]() -> Task<void> {
      std::vector<std::thread::id> ids{std::this_thread::get_id()};
      for (int i = 0; i < 20; ++i) {
        co_await rt::blocking([] {});
        ids.push_back(std::this_thread::get_id());
        asio::steady_timer t(co_await asio::this_coro::executor, 100us);
        co_await t.async_wait(asio::use_awaitable);
        ids.push_back(std::this_thread::get_id());
      }
      seen.set_value(std::move(ids));
    });
    return seen.get_future().get();
  };
  auto a = thread_of_each_step(turn[0]);
  auto b = thread_of_each_step(turn[1]);
  for (auto id : a) EXPECT_EQ(id, a.front());
  for (auto id : b) EXPECT_EQ(id, b.front());
  EXPECT_NE(a.front(), b.front());

  // One executor given as the workers hands out that one every time.
  rt::Workers one(turn[1]);
  EXPECT_EQ(one.next(), turn[1]);
  EXPECT_EQ(one.next(), turn[1]);
}

// A task waiting for ever with its parts on two workers (a coroutine on one
// waits on a socket and a timer of the other) when the runtime goes:
// destroying one worker's leftovers reaches into the other's context, so
// no context may be freed while another still holds work.
TEST(Runtime, GoesWithTasksWaitingAcrossWorkers) {
  for (int i = 0; i < 20; ++i) {
    {
      rt::Runtime runtime(3, 1);
      auto home = runtime.executor();
      auto other = runtime.executor();
      asio::ip::tcp::acceptor acceptor(other, {asio::ip::address_v4::loopback(), 0});
      std::promise<void> waiting;
      rt::spawn(rt::make_strand(home), [&, other]() -> Task<void> {
        asio::ip::tcp::socket a(other);
        asio::ip::tcp::socket b(other);
        // The connect can finish before anything accepts, because the kernel completes the
        // handshake into the listening socket's backlog.
        co_await a.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
        co_await acceptor.async_accept(b, asio::use_awaitable);
        asio::steady_timer forever(other, std::chrono::hours(1));
        std::array<std::uint8_t, 16> buf{};
        waiting.set_value();
        // Neither side completes: the peer b sends nothing and the timer has an hour to go. The
        // coroutine is therefore still suspended here, on home with its operations on other, when
        // the runtime is destroyed.
        co_await (a.async_read_some(asio::buffer(buf), asio::use_awaitable) &&
                  forever.async_wait(asio::use_awaitable));
      });
      waiting.get_future().get();
    }
  }
}

// --- The blocking pool ---

// How long a test waits for what must happen before it fails instead of
// hanging.
constexpr auto kPatience = 10s;

// Limits no test reaches unless it asks for them: jobs wait for the busy
// thread for as long as it takes.
constexpr rt::PoolWaits kNoTimeLimits{.batch = std::chrono::hours(1), .max = std::chrono::hours(1)};

// Holds jobs until the test lets them go on; bounded, so that a pool that
// fails cannot hang the test.
class Gate {
 public:
  void open() { promise_.set_value(); }
  void wait() const { (void)future_.wait_for(kPatience); }

 private:
  std::promise<void> promise_;
  std::shared_future<void> future_ = promise_.get_future().share();
};

// Which job started on which thread, in the order they started.
class Journal {
 public:
  struct Entry {
    int job;
    std::thread::id thread;
  };
  void started(int job) {
    std::lock_guard g(m_);
    entries_.push_back({job, std::this_thread::get_id()});
    cv_.notify_all();
  }
  // Whether `n` jobs have started within the test's patience.
  bool wait_for(std::size_t n) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, kPatience, [&] { return entries_.size() >= n; });
  }
  std::vector<Entry> entries() {
    std::lock_guard g(m_);
    return entries_;
  }
  std::size_t threads() {
    std::lock_guard g(m_);
    std::set<std::thread::id> seen;
    for (auto& e : entries_) seen.insert(e.thread);
    return seen.size();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<Entry> entries_;
};

TEST(ThreadPool, JobsPostedWhileAThreadIsBusyWaitForItInOrder) {
  Gate gate;
  Journal journal;
  rt::ThreadPool pool(4, kNoTimeLimits);
  pool.post([&] {
    journal.started(0);
    gate.wait();
  });
  ASSERT_TRUE(journal.wait_for(1));
  // Three threads are idle; waking one for each job would run them now,
  // each on a thread of its own.
  for (int i = 1; i <= 5; ++i) pool.post([&, i] { journal.started(i); });
  gate.open();
  ASSERT_TRUE(journal.wait_for(6));
  auto seen = journal.entries();
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(seen[i].job, i);
    EXPECT_EQ(seen[i].thread, seen[0].thread) << "job " << seen[i].job << " woke another thread";
  }
}

// An idle pool wakes the thread that went idle last (a pool that wakes its
// threads in turn spreads these over all of them).
TEST(ThreadPool, JobsOneAfterTheOtherRunOnTheThreadThatWentIdleLast) {
  constexpr int kJobs = 20;
  std::vector<std::promise<std::thread::id>> ran(kJobs);
  rt::ThreadPool pool(4, kNoTimeLimits);
  std::vector<std::thread::id> threads;
  for (auto& r : ran) {
    pool.post([&r] { r.set_value(std::this_thread::get_id()); });
    auto f = r.get_future();
    ASSERT_EQ(f.wait_for(kPatience), std::future_status::ready);
    threads.push_back(f.get());
  }
  EXPECT_EQ(std::count(threads.begin(), threads.end(), threads.front()), kJobs);
}

// Each job is posted while the ones before it block, and then nothing more
// is posted: only the pool's own clock can give it a thread.
TEST(ThreadPool, AJobQueuedBehindBlockedOnesStartsOnAThreadOfItsOwn) {
  struct Case {
    const char* name;
    rt::PoolWaits waits;
  };
  const Case cases[] = {
      {"the pool's own limits", {}},
      {"posts wake no thread while one runs", {.batch = std::chrono::hours(1), .max = 20ms}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    constexpr int kThreads = 4;
    Gate gate;
    Journal journal;
    rt::ThreadPool pool(kThreads, c.waits);
    for (int i = 0; i < kThreads; ++i) {
      pool.post([&, i] {
        journal.started(i);
        gate.wait();
      });
      if (!journal.wait_for(i + 1)) {
        ADD_FAILURE() << "job " << i << " did not start behind " << i << " blocked ones";
        break;
      }
    }
    EXPECT_EQ(journal.threads(), std::size_t(kThreads));
    gate.open();
  }
}

// A count that a test waits to reach zero, within its patience.
class Countdown {
 public:
  explicit Countdown(int n) : left_(n) {}
  void count_down() {
    std::lock_guard g(m_);
    if (--left_ == 0) cv_.notify_all();
  }
  bool wait() {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, kPatience, [&] { return left_ == 0; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  int left_;
};

TEST(ThreadPool, JobsFromManyThreadsEachRunOnce) {
  constexpr int kPosters = 8;
  constexpr int kEach = 2000;
  constexpr int kSlowEvery = 101;  // jobs that outlast the limits below
  std::vector<std::atomic<int>> runs(kPosters * kEach);
  Countdown left(kPosters * kEach);
  // Short limits: helpers are woken and the watcher gives jobs threads all
  // the time, beside the batching.
  rt::ThreadPool pool(6, {.batch = 20us, .max = 200us});
  std::vector<std::thread> posters;
  for (int p = 0; p < kPosters; ++p) {
    posters.emplace_back([&, p] {
      for (int i = 0; i < kEach; ++i) {
        int id = p * kEach + i;
        pool.post([&, id] {
          if (id % kSlowEvery == 0) std::this_thread::sleep_for(500us);
          runs[id].fetch_add(1);
          left.count_down();
        });
      }
    });
  }
  for (auto& t : posters) t.join();
  ASSERT_TRUE(left.wait());
  pool.stop();
  auto wrong = std::count_if(runs.begin(), runs.end(), [](auto& n) { return n.load() != 1; });
  EXPECT_EQ(wrong, 0) << "jobs that did not run exactly once";
}

// What became of a job: whether it ran, and on which thread its captures
// were destroyed.
struct Fate {
  bool ran = false;
  std::thread::id destroyed_on;
};

// A job's capture that records its job's fate.
class Witness {
 public:
  explicit Witness(Fate& fate) : fate_(&fate) {}
  Witness(Witness&& other) noexcept : fate_(std::exchange(other.fate_, nullptr)) {}
  Witness& operator=(Witness&&) = delete;
  ~Witness() {
    if (fate_ != nullptr) fate_->destroyed_on = std::this_thread::get_id();
  }
  void ran() { fate_->ran = true; }

 private:
  Fate* fate_;
};

// One thread, blocked in job 0 with jobs 1-4 queued behind it, when the
// pool is stopped or destroyed from another thread (the ender).
TEST(ThreadPool, StopRunsWhatWasPostedBeforeItAndTheDestructorDropsTheRest) {
  struct Case {
    const char* name;
    bool stop;
  };
  for (auto c : {Case{"stop(), posts, then the destructor", true}, Case{"the destructor", false}}) {
    SCOPED_TRACE(c.name);
    std::array<Fate, 8> fates;  // 0-4 posted before the end, 5-7 after stop()
    Gate gate;
    std::promise<void> started;
    auto pool = std::make_unique<rt::ThreadPool>(1, kNoTimeLimits);
    pool->post([&, w = Witness(fates[0])]() mutable {
      w.ran();
      started.set_value();
      gate.wait();
    });
    ASSERT_EQ(started.get_future().wait_for(kPatience), std::future_status::ready);
    for (int i = 1; i <= 4; ++i) pool->post([w = Witness(fates[i])]() mutable { w.ran(); });
    std::mutex probe_mutex;
    std::function<bool()> ender_sleeps;
    std::thread ender([&] {
      {
        std::lock_guard lock(probe_mutex);
        ender_sleeps = testing::sleep_probe();
      }
      if (c.stop) {
        pool->stop();
        for (int i = 5; i < 8; ++i) pool->post([w = Witness(fates[i])]() mutable { w.ran(); });
      }
      pool.reset();
    });
    if (!c.stop) {
      // Job 0 goes on once the ender waits in the destructor for it to end
      // (its only sleep): the jobs queued behind it have not started then.
      auto until = std::chrono::steady_clock::now() + kPatience;
      auto sleeping = [&] {
        std::lock_guard lock(probe_mutex);
        return ender_sleeps && ender_sleeps();
      };
      while (std::chrono::steady_clock::now() < until && !sleeping())
        std::this_thread::sleep_for(1ms);
    }
    auto ender_id = ender.get_id();
    gate.open();
    ender.join();
    EXPECT_TRUE(fates[0].ran);
    EXPECT_NE(fates[0].destroyed_on, ender_id);
    for (int i = 1; i < 8; ++i) {
      bool runs = c.stop && i <= 4;
      EXPECT_EQ(fates[i].ran, runs) << "job " << i;
      // A job that never ran is destroyed by the thread that destroys the
      // pool; one that ran, by the pool's thread.
      if (c.stop || i <= 4) {
        EXPECT_EQ(fates[i].destroyed_on == ender_id, !runs) << "job " << i;
      }
    }
  }
}

}  // namespace
}  // namespace tarn
