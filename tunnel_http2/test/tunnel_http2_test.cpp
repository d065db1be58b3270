// The pieces every end of a tunnel connection shares: read back from a
// handshake run in memory, not from the code (the socket options, read back
// from the kernel, are in socket_options_*_test.cpp).
#include "tarn/tunnel_http2/tunnel_http2.hpp"

#include "tarn/tunnel/handshake.hpp"
#include "tarn/tunnel/noise_params.hpp"
#include "tarn/tunnel/snowfall.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <vector>

namespace tarn::tunnel_http2 {
namespace {

using asio::ip::tcp;

TEST(TunnelHttp2, SettingsGatherWritesIntoOneTunnelFrameAndKeepTheRest) {
  http2::Settings base;
  base.max_frame_size = 16384;
  base.max_concurrent_streams = 7;
  base.read_buffer = 1000;
  auto s = settings(base);
  EXPECT_EQ(s.write_batch, tunnel::MAX_FRAME_BLOCK);
  // The largest DATA frame and its header must fit one write.
  EXPECT_GE(s.write_batch, std::size_t{s.max_frame_size} + 9);
  EXPECT_EQ(s.max_frame_size, 16384u);
  EXPECT_EQ(s.max_concurrent_streams, 7u);
  EXPECT_EQ(s.read_buffer, 1000u);
}

TEST(TunnelHttp2, TheStaticKeyResponderAnswersOnlyItsOwnKey) {
  auto params = tunnel::noise_params();
  auto keys = tunnel::noise::generate_keypair(params).value();
  auto other = tunnel::noise::generate_keypair(params).value();
  auto key = tunnel::noise::StaticKey::from_private(keys.private_key).value();

  // The three messages in memory; true when both ends finished.
  auto handshake = [&](std::span<const std::uint8_t> server_public) {
    auto i = tunnel::build_initiator(params, server_public).value();
    auto r = responder(key).value();
    std::vector<std::uint8_t> msg(tunnel::noise::MAX_MESSAGE_LEN), payload(tunnel::noise::MAX_MESSAGE_LEN);
    for (int step = 0; step < 3; ++step) {
      auto& from = step % 2 == 0 ? i : r;
      auto& to = step % 2 == 0 ? r : i;
      auto n = from.write_message({}, msg);
      if (!n) return false;
      if (!to.read_message(std::span(msg).first(*n), payload)) return false;
    }
    return std::move(i).into_transport_mode().ok() && std::move(r).into_transport_mode().ok();
  };
  EXPECT_TRUE(handshake(keys.public_key));
  EXPECT_FALSE(handshake(other.public_key));
}

}  // namespace
}  // namespace tarn::tunnel_http2
