// Keep-alive and the retransmission limit on Windows sockets: setsockopt
// with SO_KEEPALIVE, TCP_KEEPIDLE, TCP_KEEPINTVL, TCP_KEEPCNT (Windows 10
// 1709) and TCP_MAXRT; WSAIoctl with SIO_KEEPALIVE_VALS (<mstcpip.h>) where
// the keep-alive options are refused. closesocket, shutdown,
// WSADuplicateSocketW and WSASocketW.
#include "tarn/base/platform/tcp.hpp"

#include "tarn/base/platform/system_error.hpp"

#include <winsock2.h>

#include <mstcpip.h>
#include <ws2tcpip.h>

namespace tarn::platform {

namespace {

// The values of <ws2ipdef.h> in Windows' own SDK, which the mingw-w64
// headers lack.
constexpr int kTcpMaxRetransmitSeconds = 5;  // TCP_MAXRT
constexpr int kTcpKeepIdle = 3;              // TCP_KEEPIDLE (TCP_KEEPALIVE)
constexpr int kTcpKeepCount = 16;            // TCP_KEEPCNT
constexpr int kTcpKeepInterval = 17;         // TCP_KEEPINTVL

Error socket_error(const char* what) {
  int code = ::WSAGetLastError();
  return Error::io(std::error_code(code, std::system_category())).context(what);
}

bool set_int(SOCKET s, int level, int option, int value) {
  return ::setsockopt(s, level, option, reinterpret_cast<const char*>(&value), sizeof value) == 0;
}

}  // namespace

void close_socket(SocketHandle socket) { ::closesocket(SOCKET(socket)); }

std::optional<SocketHandle> duplicate_socket(SocketHandle socket) {
  WSAPROTOCOL_INFOW info{};
  if (::WSADuplicateSocketW(SOCKET(socket), ::GetCurrentProcessId(), &info) != 0)
    return std::nullopt;
  SOCKET copy = ::WSASocketW(FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, &info, 0,
                             WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (copy == INVALID_SOCKET) return std::nullopt;
  return SocketHandle(copy);
}

void shutdown_socket(SocketHandle socket) { ::shutdown(SOCKET(socket), SD_BOTH); }

Result<void> set_tcp_liveness(SocketHandle socket, const TcpLiveness& l) {
  SOCKET s = SOCKET(socket);
  if (!set_int(s, SOL_SOCKET, SO_KEEPALIVE, 1)) return socket_error("failed to set SO_KEEPALIVE");
  bool options = set_int(s, IPPROTO_TCP, kTcpKeepIdle, int(l.idle.count())) &&
                 set_int(s, IPPROTO_TCP, kTcpKeepInterval, int(l.interval.count())) &&
                 set_int(s, IPPROTO_TCP, kTcpKeepCount, l.probes);
  if (!options) {
    // Older systems take the idle time and the interval together, in
    // milliseconds, and send a fixed ten probes.
    tcp_keepalive values{1, ULONG(l.idle.count() * 1000), ULONG(l.interval.count() * 1000)};
    DWORD returned = 0;
    if (::WSAIoctl(s, SIO_KEEPALIVE_VALS, &values, sizeof values, nullptr, 0, &returned, nullptr,
                   nullptr) != 0) {
      return socket_error("failed to set the keep-alive times");
    }
  }
  // In seconds: how long a segment is retransmitted before the connection
  // is dropped. A system without the option (Wine) still has HTTP/2's PING
  // deadline, which notices a silent peer as soon.
  if (!set_int(s, IPPROTO_TCP, kTcpMaxRetransmitSeconds, int(l.user_timeout.count())) &&
      ::WSAGetLastError() != WSAENOPROTOOPT) {
    return socket_error("failed to set TCP_MAXRT");
  }
  return {};
}

}  // namespace tarn::platform
