// How a TCP connection notices a peer that vanished without a word (a
// phone leaving Wi-Fi, a laptop closed): keep-alive probes while it is idle
// and a limit on how long sent data may stay unacknowledged.
#pragma once

#include "tarn/base/result.hpp"

#include <chrono>

namespace tarn::platform {

struct TcpLiveness {
  // Quiet time before the first keep-alive probe, the time between probes,
  // and the unanswered probes after which the connection is dropped.
  std::chrono::seconds idle{10};
  std::chrono::seconds interval{5};
  int probes = 4;
  // The longest sent data may stay unacknowledged before the connection is
  // dropped. Without it a peer that vanished while data was in flight is
  // noticed only after the kernel's retransmissions give up (about 15
  // minutes on Linux), and keep-alive never starts while data is unacked.
  std::chrono::seconds user_timeout{30};
};

// Sets keep-alive and the unacknowledged-data limit on a connected TCP
// socket. Linux: SO_KEEPALIVE, TCP_KEEPIDLE, TCP_KEEPINTVL, TCP_KEEPCNT,
// TCP_USER_TIMEOUT; Darwin: TCP_KEEPALIVE for the idle time and
// TCP_RXT_CONNDROPTIME for the unacknowledged-data limit.
Result<void> set_tcp_liveness(int fd, const TcpLiveness& liveness);

}  // namespace tarn::platform
