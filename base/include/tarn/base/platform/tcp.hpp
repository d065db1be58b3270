// How a TCP connection notices a peer that vanished without a word (a
// phone leaving Wi-Fi, a laptop closed): keep-alive probes while it is idle
// and a limit on how long sent data may stay unacknowledged.
#pragma once

#include "tarn/base/result.hpp"

#include <chrono>
#include <cstdint>
#include <optional>

namespace tarn::platform {

// A socket as the system names it: a descriptor on POSIX systems, a
// Winsock SOCKET (a handle-sized integer) on Windows; what Asio's
// native_handle() gives.
#ifdef _WIN32
using SocketHandle = std::uintptr_t;
#else
using SocketHandle = int;
#endif

// Closes a socket that no Asio object owns (one handed over by a library).
void close_socket(SocketHandle socket);

// A second handle on the same socket (dup; WSADuplicateSocketW), which
// stays valid after the first one is closed; nothing when the system
// refuses. Closed with close_socket.
std::optional<SocketHandle> duplicate_socket(SocketHandle socket);

// Ends both directions of a connected socket at once, from any thread
// (tests cut connections under the objects that use them this way).
void shutdown_socket(SocketHandle socket);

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
// TCP_RXT_CONNDROPTIME for the unacknowledged-data limit; Windows:
// TCP_KEEPIDLE, TCP_KEEPINTVL, TCP_KEEPCNT (Windows 10 1709), or
// SIO_KEEPALIVE_VALS where those are refused, and TCP_MAXRT.
Result<void> set_tcp_liveness(SocketHandle socket, const TcpLiveness& liveness);

}  // namespace tarn::platform
