// The runtime under a POSIX descriptor limit (Windows has no such limit to
// run out of).
#include "tarn/base/runtime.hpp"

#include <gtest/gtest.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace tarn {
namespace {

// A worker's first connection may come when descriptors have run out (a
// flood of them). Whatever a worker's sockets need besides their own
// descriptor is there from the start: each accept then fails with an
// error to wait out rather than an exception that ends the accept loop,
// and the connection that waited is taken once descriptors are back.
TEST(Runtime, EveryWorkerTakesSocketsWhileDescriptorsHaveRunOut) {
  constexpr unsigned kWorkers = 8;
  rt::Runtime runtime(kWorkers, 1);
  asio::io_context listener_ctx;
  asio::ip::tcp::acceptor acceptor(listener_ctx, {asio::ip::address_v4::loopback(), 0});
  acceptor.non_blocking(true);
  asio::ip::tcp::socket waiting(listener_ctx);
  waiting.connect(acceptor.local_endpoint());
  {
    // The same kinds made once beforehand on a context of their own: the
    // sanitizers' first look at a type may want a descriptor itself.
    asio::io_context warm;
    asio::ip::tcp::socket s(warm);
    asio::steady_timer t(warm);
  }
  // Every worker past its thread's start, for the same reason: UBSan checks
  // the thread state's type as the thread begins, and its check of the
  // memory behind a pointer makes a pipe. A worker that began only once the
  // limit below took effect was reported as an object with an invalid vptr.
  std::atomic<unsigned> started{0};
  for (unsigned i = 0; i < kWorkers; ++i) {
    asio::post(runtime.executor(), [&started] { started.fetch_add(1); });
  }
  while (started.load() < kWorkers) std::this_thread::yield();

  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  int lowest = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(lowest, 0);
  ::close(lowest);
  rlimit none = saved;
  none.rlim_cur = rlim_t(lowest);  // a limit on numbers: none is left
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
  std::vector<std::string> thrown;
  std::vector<boost::system::error_code> refused;
  for (unsigned i = 0; i < kWorkers; ++i) {
    try {
      asio::ip::tcp::socket socket(runtime.executor());
      asio::steady_timer pause(runtime.executor());
      boost::system::error_code ec;
      acceptor.accept(socket, ec);
      refused.push_back(ec);
    } catch (const std::exception& e) {
      thrown.emplace_back(e.what());
    }
  }
  ::setrlimit(RLIMIT_NOFILE, &saved);

  EXPECT_TRUE(thrown.empty()) << thrown.size() << " of " << kWorkers
                              << " workers threw, first: " << thrown.front();
  for (auto& ec : refused) EXPECT_EQ(ec, asio::error::no_descriptors) << ec.message();
  asio::ip::tcp::socket taken(runtime.executor());
  boost::system::error_code ec;
  acceptor.accept(taken, ec);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(taken.remote_endpoint(ec), waiting.local_endpoint());
}

}  // namespace
}  // namespace tarn
