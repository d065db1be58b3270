#include "tarn/base/platform/tcp.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace tarn::platform {

namespace {
Result<void> set_int(int fd, int level, int option, int value) {
  if (::setsockopt(fd, level, option, &value, sizeof value) != 0) return Error::last_os_error();
  return {};
}
}  // namespace

Result<void> set_tcp_liveness(int fd, const TcpLiveness& l) {
  TARN_CHECK(set_int(fd, SOL_SOCKET, SO_KEEPALIVE, 1));
  TARN_CHECK(set_int(fd, IPPROTO_TCP, TCP_KEEPALIVE, static_cast<int>(l.idle.count())));
  TARN_CHECK(set_int(fd, IPPROTO_TCP, TCP_KEEPINTVL, static_cast<int>(l.interval.count())));
  TARN_CHECK(set_int(fd, IPPROTO_TCP, TCP_KEEPCNT, l.probes));
  // Seconds of retransmitting unacknowledged data before the connection
  // is dropped: Darwin's counterpart of TCP_USER_TIMEOUT.
  TARN_CHECK(
      set_int(fd, IPPROTO_TCP, TCP_RXT_CONNDROPTIME, static_cast<int>(l.user_timeout.count())));
  return {};
}

}  // namespace tarn::platform
