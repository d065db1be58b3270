#include "tarn/base/platform/tcp.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tarn::platform {

void close_socket(SocketHandle socket) { ::close(socket); }

std::optional<SocketHandle> duplicate_socket(SocketHandle socket) {
  int copy = ::fcntl(socket, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return std::nullopt;
  return copy;
}

void shutdown_socket(SocketHandle socket) { ::shutdown(socket, SHUT_RDWR); }

}  // namespace tarn::platform
