// The computer's and the daemon's socket tuning, read back from Linux.
#include "tarn/tunnel_http2/tunnel_http2.hpp"

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace tarn::tunnel_http2 {
namespace {

using asio::ip::tcp;

int option(tcp::socket& s, int level, int name) {
  int value = -1;
  socklen_t len = sizeof value;
  EXPECT_EQ(::getsockopt(s.native_handle(), level, name, &value, &len), 0);
  return value;
}

TEST(TunnelHttp2, SocketTuningReachesTheKernel) {
  asio::io_context ctx;
  tcp::acceptor acceptor(ctx, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  struct Case {
    const char* name;
    platform::TcpLiveness liveness;
  } cases[] = {
      {"computer", CLIENT_LIVENESS},
      {"daemon defaults", platform::TcpLiveness{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tcp::socket s(ctx);
    s.connect(acceptor.local_endpoint());
    tcp::socket peer = acceptor.accept();
    set_no_delay(s);
    ASSERT_TRUE(set_liveness(s, c.liveness));
    EXPECT_EQ(option(s, IPPROTO_TCP, TCP_NODELAY), 1);
    EXPECT_EQ(option(s, SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(option(s, IPPROTO_TCP, TCP_KEEPIDLE), c.liveness.idle.count());
    EXPECT_EQ(option(s, IPPROTO_TCP, TCP_KEEPINTVL), c.liveness.interval.count());
    EXPECT_EQ(option(s, IPPROTO_TCP, TCP_KEEPCNT), c.liveness.probes);
    EXPECT_EQ(option(s, IPPROTO_TCP, TCP_USER_TIMEOUT), c.liveness.user_timeout.count() * 1000);
  }
  // The computer notices a silent device within the 20 s its user waits.
  EXPECT_LT(CLIENT_LIVENESS.user_timeout, std::chrono::seconds(20));
}

}  // namespace
}  // namespace tarn::tunnel_http2
