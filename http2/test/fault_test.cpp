// A server connection whose stream breaks at each of its operations in
// turn: a read, a write, a flush or the final shutdown fails, or stalls
// until cancelled. Whatever breaks, the connection must end within its
// liveness deadlines, give back every stream place it took, let go of its
// handlers' bodies, and leave the client with answers or errors, never
// waiting.
#include "faulty_stream.hpp"
#include "support.hpp"

#include <gtest/gtest.h>

namespace tarn::http2::testing {
namespace {

using Mode = StreamFaultPlan::Mode;

class StreamFaults : public ::testing::TestWithParam<Mode> {
 protected:
  StreamFaults() {
    for (auto* s : {&loop.server_settings, &loop.client_settings}) {
      s->ping_after = 100ms;
      s->ping_timeout = 1000ms;
      s->stall_timeout = 1000ms;
    }
    loop.server_settings.stream_budget = &budget;
  }

  // One connection through a faulty server end: an upload echoed back, a
  // download, then the client closes. Returns whether every step worked.
  bool exchange(std::future<Result<void>>& outcome) {
    auto ends = loop.pair();
    outcome = loop.serve(std::make_unique<FaultyStream>(std::move(ends.server), plan), ends.peer,
                         handler);
    Client client(loop.executor(), std::move(ends.client), loop.client_settings);
    bool ok = true;
    auto echo = run(runtime, client.request(make_request("PUT", "/echo",
                                                         std::make_unique<PatternBody>(150000))));
    if (echo) {
      PatternChecker checker;
      auto n = run(runtime, drain(*echo->body, &checker));
      ok = ok && n && *n == 150000 && !checker.mismatch();
    } else {
      ok = false;
    }
    auto download = run(runtime, client.request(make_request("GET", "/pattern/300000")));
    if (download) {
      PatternChecker checker;
      auto n = run(runtime, drain(*download->body, &checker));
      ok = ok && n && *n == 300000 && !checker.mismatch();
    } else {
      ok = false;
    }
    auto closed = run(runtime, client.close());
    return ok && closed;
  }

  StreamBudget budget{8};  // outlives the connections that use it
  rt::Runtime runtime{2, 2};
  Loopback loop{runtime, Transport::Tcp};
  std::shared_ptr<TestHandler> handler = std::make_shared<TestHandler>();
  std::shared_ptr<StreamFaultPlan> plan = std::make_shared<StreamFaultPlan>();
};

TEST_P(StreamFaults, EveryBrokenOperationEndsTheConnectionCleanly) {
  std::future<Result<void>> outcome;
  plan->arm(0, GetParam());
  ASSERT_TRUE(exchange(outcome));
  ASSERT_EQ(outcome.wait_for(10s), std::future_status::ready);
  ASSERT_TRUE(outcome.get());
  int total = plan->calls();
  auto names = plan->names();
  ASSERT_GT(total, 3);

  for (int n = 1; n <= total; ++n) {
    SCOPED_TRACE(::testing::Message() << "operation " << n << " (" << names[n - 1] << ") "
                                      << (GetParam() == Mode::Fail ? "fails" : "stalls"));
    plan->arm(n, GetParam());
    bool ok = exchange(outcome);
    // A connection that holds streams lets go of them by itself: its
    // liveness checks notice a stream that stalled.
    EXPECT_TRUE(eventually([&] { return budget.in_use() == 0; }, 10s))
        << budget.in_use() << " stream places still taken";
    // The last word of a connection that ended cleanly is not waited for
    // without end: a peer that takes nothing more is given up on.
    auto stalled = plan->fired() ? plan->names()[n - 1] : std::string();
    if (GetParam() == Mode::Stall && stalled == "shutdown") {
      EXPECT_EQ(outcome.wait_for(10s), std::future_status::ready)
          << "a stalled shutdown held the connection";
    }
    // An idle one is left alone until its link comes back (or the socket's
    // own keep-alive gives up on it); then it ends.
    plan->release();
    ASSERT_EQ(outcome.wait_for(10s), std::future_status::ready) << "the connection did not end";
    auto result = outcome.get();
    // The connection's own outcome tells of a stream that broke. (Which
    // operation broke is this run's own: the order can differ per run.)
    auto broke = plan->fired() ? plan->names()[n - 1] : std::string();
    if (GetParam() == Mode::Fail && (broke == "read_some" || broke == "write")) {
      EXPECT_FALSE(result) << "a broken stream passed as a clean end";
    }
    if (!plan->fired()) {
      EXPECT_TRUE(ok) << "the exchange failed with nothing broken";
    }
    EXPECT_TRUE(eventually([&] { return handler->download->live == 0; }, 10s))
        << "a response body was kept";
    if (::testing::Test::HasFailure()) return;
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, StreamFaults, ::testing::Values(Mode::Fail, Mode::Stall),
                         [](const auto& info) {
                           return info.param == Mode::Fail ? "Fail" : "Stall";
                         });

}  // namespace
}  // namespace tarn::http2::testing
