// The computer's socket tuning, read back from Windows: keep-alive with
// TCP_KEEPIDLE, TCP_KEEPINTVL and TCP_KEEPCNT (or, where those are
// refused, SIO_KEEPALIVE_VALS, which cannot be read back), and TCP_MAXRT.
#include "tarn/tunnel_http2/tunnel_http2.hpp"

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include <winsock2.h>
#include <ws2tcpip.h>

#include <optional>

namespace tarn::tunnel_http2 {
namespace {

using asio::ip::tcp;

// <ws2ipdef.h> of Windows' own SDK.
constexpr int kTcpMaxRetransmitSeconds = 5;
constexpr int kTcpKeepIdle = 3;
constexpr int kTcpKeepCount = 16;
constexpr int kTcpKeepInterval = 17;

std::optional<int> option(tcp::socket& s, int level, int name) {
  // Zero first: Wine writes a single byte for the BOOL options.
  int value = 0;
  int len = sizeof value;
  if (::getsockopt(s.native_handle(), level, name, reinterpret_cast<char*>(&value), &len) != 0)
    return std::nullopt;
  return value;
}

TEST(TunnelHttp2, SocketTuningReachesTheSystem) {
  asio::io_context ctx;
  tcp::acceptor acceptor(ctx, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket s(ctx);
  s.connect(acceptor.local_endpoint());
  tcp::socket peer = acceptor.accept();
  set_no_delay(s);
  auto set = set_liveness(s, CLIENT_LIVENESS);
  ASSERT_TRUE(set) << set.error().to_string();
  EXPECT_EQ(option(s, IPPROTO_TCP, TCP_NODELAY), 1);
  EXPECT_EQ(option(s, SOL_SOCKET, SO_KEEPALIVE), 1);
  if (auto idle = option(s, IPPROTO_TCP, kTcpKeepIdle)) {
    EXPECT_EQ(*idle, CLIENT_LIVENESS.idle.count());
    EXPECT_EQ(option(s, IPPROTO_TCP, kTcpKeepInterval), CLIENT_LIVENESS.interval.count());
    EXPECT_EQ(option(s, IPPROTO_TCP, kTcpKeepCount), CLIENT_LIVENESS.probes);
  }
  // Refused only where the system lacks it (Wine): then it is not set.
  if (auto most = option(s, IPPROTO_TCP, kTcpMaxRetransmitSeconds)) {
    EXPECT_EQ(*most, CLIENT_LIVENESS.user_timeout.count());
  } else {
    EXPECT_EQ(::WSAGetLastError(), WSAENOPROTOOPT);
  }
}

}  // namespace
}  // namespace tarn::tunnel_http2
