// The end of a stream's reads once it is cancelled.
#include "support.hpp"

#include <gtest/gtest.h>

#include <future>

namespace tarn::http2::detail {
namespace {

using namespace std::chrono_literals;
using testing::Loopback;
using testing::Transport;

// A wait for the socket that completed just before cancel() leaves nothing
// for cancel() to abort; the read must still end rather than wait again.
TEST(ByteStreamCancel, AReadAfterCancelEndsAtOnce) {
  for (Transport transport : {Transport::Tcp, Transport::Tunnel}) {
    SCOPED_TRACE(transport == Transport::Tcp ? "tcp" : "tunnel");
    rt::Runtime runtime{2, 1};
    Loopback loop{runtime, transport};
    auto ends = loop.pair();
    auto& server = *ends.server;
    std::promise<bool> read;
    rt::spawn(runtime.executor(), [&]() -> Task<void> {
      server.cancel();
      std::uint8_t buf[16];
      auto n = co_await server.read_some(buf);
      read.set_value(bool(n));
    });
    auto done = read.get_future();
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready) << "the read waits on a quiet peer";
    EXPECT_FALSE(done.get());
  }
}

}  // namespace
}  // namespace tarn::http2::detail
