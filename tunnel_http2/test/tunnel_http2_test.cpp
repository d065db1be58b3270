// The pieces every end of a tunnel connection shares, checked against what
// the tunnel and the stream budget need (the socket options, read back from
// the kernel, are in socket_options_*_test.cpp).
#include "tarn/tunnel_http2/tunnel_http2.hpp"

#include "tarn/tunnel/snowfall.hpp"

#include <gtest/gtest.h>

namespace tarn::tunnel_http2 {
namespace {

TEST(TunnelHttp2, SettingsGatherWritesIntoOneTunnelFrameAndKeepTheRest) {
  http2::Settings base;
  base.max_frame_size = 16384;
  base.max_concurrent_streams = 7;
  base.read_buffer = 1000;
  auto s = settings(base);
  // With max_frame_size at 16384 and HTTP/2's 9-byte frame header, the batch must hold at least
  // 16393 bytes.
  EXPECT_EQ(s.write_batch, tunnel::MAX_FRAME_BLOCK);
  // The largest DATA frame and its header must fit one write.
  EXPECT_GE(s.write_batch, std::size_t{s.max_frame_size} + 9);
  EXPECT_EQ(s.max_frame_size, 16384u);
  EXPECT_EQ(s.max_concurrent_streams, 7u);
  EXPECT_EQ(s.read_buffer, 1000u);
}

// Both ends cut bodies into the same frames, each frame with its header in
// one tunnel frame, and an outgoing body's buffer leaves in whole frames.
TEST(TunnelHttp2, BothEndsSettingsAgreeOnFramesThatFitOneTunnelFrame) {
  auto daemon = daemon_settings();
  auto computer = computer_settings();
  EXPECT_EQ(daemon.max_frame_size, computer.max_frame_size);
  struct Case {
    const char* name;
    http2::Settings s;
  } cases[] = {{"daemon", daemon}, {"computer", computer}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.s.write_batch, tunnel::MAX_FRAME_BLOCK);
    EXPECT_GE(c.s.write_batch, std::size_t{c.s.max_frame_size} + 9);
    EXPECT_EQ(c.s.body_buffer % c.s.max_frame_size, 0u);
    EXPECT_GE(c.s.body_buffer, 2 * std::size_t{c.s.max_frame_size});
    EXPECT_LE(c.s.body_buffer, c.s.body_budget);
  }
  // The daemon announces no more streams than one connection may hold of
  // the process's budget, so a computer that keeps to it is never refused
  // for a connection's share.
  EXPECT_LE(daemon.max_concurrent_streams, http2::StreamBudget::kConnectionStreams);
}

}  // namespace
}  // namespace tarn::tunnel_http2
