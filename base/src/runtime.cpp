#include "tarn/base/runtime.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>

namespace tarn {

Error io_error(const boost::system::error_code& ec) {
  if (ec == asio::error::eof) return Error::of_kind(ErrorKind::UnexpectedEof);
  if (ec.category() == boost::system::system_category() ||
      ec.category() == boost::system::generic_category()) {
    return Error::from_errno(ec.value());
  }
  return Error::io(std::error_code(ec));
}

namespace rt {

ThreadPool::ThreadPool(std::size_t threads) : guard_(ctx_.get_executor()) {
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) {
    threads_.emplace_back([this] {
      set_thread_name("tarn-blocking");
      ctx_.run();
    });
  }
}

ThreadPool::~ThreadPool() {
  ctx_.stop();
  stop();
}

void ThreadPool::stop() {
  guard_.reset();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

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

Runtime::Runtime(unsigned workers, std::size_t blocking_threads)
    : pool_(std::make_shared<ThreadPool>(blocking_threads)), workers_(static_cast<int>(workers)) {
  asio::make_service<BlockingPool>(workers_, pool_);
  guard_.emplace(workers_.get_executor());
  threads_.reserve(workers);
  for (unsigned i = 0; i < workers; ++i) {
    threads_.emplace_back([this] {
      set_thread_name("tarn-worker");
      workers_.run();
    });
  }
}

Runtime::~Runtime() {
  guard_.reset();
  workers_.stop();
  for (auto& t : threads_) t.join();
  // Blocking calls hand their results to the workers' context from the
  // pool's threads: those must be done before that context goes, or one
  // that just handed a result back may still be waking it while it is
  // destroyed. The work already queued runs to its end first: dropped, it
  // would destroy its waiting coroutines only after their context had gone.
  pool_->stop();
}

}  // namespace rt
}  // namespace tarn
