#include "tarn/base/queue.hpp"

#include <gtest/gtest.h>

#include <map>
#include <thread>

namespace tarn {
namespace {

TEST(UnboundedQueue, KeepsEachSendersOrderAndEndsWhenSendersAreGone) {
  asio::io_context ctx;
  auto pair = UnboundedQueue<std::pair<int, int>>::make();
  auto tx = std::move(pair.first);
  auto rx = std::move(pair.second);
  constexpr int kThreads = 4, kEach = 5000;
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([tx = tx, t] {
      for (int i = 0; i < kEach; ++i) ASSERT_TRUE(tx.send({t, i}));
    });
  }
  { auto drop = std::move(tx); }
  std::map<int, int> next;
  int received = 0;
  bool ended = false;
  asio::co_spawn(
      ctx,
      [&]() -> Task<void> {
        while (auto v = co_await rx.recv()) {
          EXPECT_EQ(v->second, next[v->first]++) << "sender " << v->first << " out of order";
          ++received;
        }
        ended = true;
      },
      asio::detached);
  ctx.run();
  for (auto& p : producers) p.join();
  EXPECT_EQ(received, kThreads * kEach);
  EXPECT_TRUE(ended);
}

TEST(UnboundedQueue, SendFailsOnceTheReceiverIsGone) {
  auto [tx, rx] = UnboundedQueue<int>::make();
  EXPECT_TRUE(tx.send(1));
  { auto drop = std::move(rx); }
  EXPECT_FALSE(tx.send(2));
}

}  // namespace
}  // namespace tarn
