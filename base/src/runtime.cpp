#include "tarn/base/runtime.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>

namespace tarn {

Error io_error(const boost::system::error_code& ec) {
  if (ec == asio::error::eof) return Error::of_kind(ErrorKind::UnexpectedEof);
  // Asio's system errors are the system's numbers (Winsock's on Windows),
  // its generic ones errno values.
  if (ec.category() == boost::system::system_category())
    return Error::from_system_error(ec.value());
  if (ec.category() == boost::system::generic_category()) return Error::from_errno(ec.value());
  return Error::io(std::error_code(ec));
}

namespace rt {

BlockingPool::BlockingPool(asio::execution_context& owner)
    : service(owner), pool_(std::make_shared<ThreadPool>(4)) {}

BlockingPool::BlockingPool(asio::execution_context& owner, std::shared_ptr<ThreadPool> pool)
    : service(owner), pool_(std::move(pool)) {}

BlockingPool& blocking_pool_of(const Executor& ex) {
  auto& ctx = asio::query(ex, asio::execution::context);
  return asio::use_service<BlockingPool>(ctx);
}

namespace {

// A task boundary: whatever escapes the task ends it here.
void on_task_end(std::exception_ptr error) {
  if (!error) return;
  handle_escaped_exception(error);
}

}  // namespace

void spawn(const Executor& ex, Task<void> task) {
  asio::co_spawn(ex, std::move(task), [](std::exception_ptr e) { on_task_end(e); });
}

void spawn_logged(const Executor& ex, Task<Result<void>> task, std::string context) {
  asio::co_spawn(ex, std::move(task),
                 [context = std::move(context)](std::exception_ptr e, Result<void> result) {
                   if (e) {
                     on_task_end(e);
                     return;
                   }
                   if (!result) {
                     auto error = std::move(result).error().context(context);
                     TARN_ERROR(kTaskTarget, "{}", error.report());
                   }
                 });
}

unsigned Runtime::default_workers() {
  unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

Workers::Workers(Executor one) : Workers(std::vector<Executor>{std::move(one)}) {}

Workers::Workers(std::vector<Executor> each)
    : each_(std::make_shared<const std::vector<Executor>>(std::move(each))),
      turn_(std::make_shared<std::atomic<std::size_t>>(0)) {
  if (each_->empty()) panic("a runtime needs at least one worker");
}

Executor Workers::next() const {
  if (each_->size() == 1) return each_->front();
  return (*each_)[turn_->fetch_add(1, std::memory_order_relaxed) % each_->size()];
}

namespace {

template <class Context>
std::vector<Executor> executors_of(const std::vector<std::unique_ptr<Context>>& contexts) {
  std::vector<Executor> out;
  for (const auto& ctx : contexts) out.emplace_back(ctx->get_executor());
  return out;
}

// How many times the workers' leftover work is destroyed in turn when the
// runtime goes (see ~Runtime).
constexpr int kDropRounds = 4;

}  // namespace

std::vector<std::unique_ptr<Runtime::WorkerContext>> Runtime::make_contexts(unsigned n) {
  // One thread runs each: Asio then queues the work a handler posts to its
  // own context without taking the context's lock.
  std::vector<std::unique_ptr<WorkerContext>> out;
  for (unsigned i = 0; i < std::max(n, 1u); ++i) out.push_back(std::make_unique<WorkerContext>());
  return out;
}

Runtime::Runtime(unsigned workers, std::size_t blocking_threads)
    : pool_(std::make_shared<ThreadPool>(blocking_threads)),
      contexts_(make_contexts(workers)),
      workers_(executors_of(contexts_)) {
  for (auto& ctx : contexts_) {
    asio::make_service<BlockingPool>(*ctx, pool_);
    // The reactor behind a context's sockets and timers holds descriptors
    // of its own (epoll, its wake-up and its timer; or a kqueue and a
    // pipe), and Asio makes it with the first timer or socket placed on
    // the context. Left to then, a worker's first connection could come
    // while descriptors have run out: the socket's constructor throws and
    // takes the accept loop with it. Made here, a shortage ends the start
    // instead, and later sockets never need a descriptor to exist.
    asio::steady_timer reactor_made(*ctx);
    guards_.emplace_back(ctx->get_executor());
  }
  threads_.reserve(contexts_.size());
  for (auto& ctx : contexts_) {
    threads_.emplace_back([ctx = ctx.get()] {
      set_thread_name("tarn-worker");
      ctx->run();
    });
  }
}

Runtime::~Runtime() {
  for (auto& g : guards_) g.reset();
  for (auto& ctx : contexts_) ctx->stop();
  for (auto& t : threads_) t.join();
  // Blocking calls hand their results to the workers' contexts from the
  // pool's threads: those must be done before the contexts go, or one
  // that just handed a result back may still be waking them while they
  // are destroyed. The work already queued runs to its end first: dropped,
  // it would destroy its waiting coroutines only after their context had
  // gone.
  pool_->stop();
  // What is left (tasks that waited for ever) is destroyed, not run. A
  // task's parts may sit on several workers (a coroutine waiting on
  // another worker's socket), and destroying a part can hand the rest of
  // the task to its own worker: every worker's leftovers are destroyed,
  // in rounds, before any worker's context is freed, which would leave the
  // others pointing at it.
  for (int round = 0; round < kDropRounds; ++round) {
    for (auto& ctx : contexts_) ctx->drop_work();
  }
}

}  // namespace rt
}  // namespace tarn
