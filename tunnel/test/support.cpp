/*
 * Waits up to 50 ms for readable data, then counts what has arrived.
 */
#include "support.hpp"

#include <poll.h>

namespace tarn::tunnel::test {

std::size_t settled_available(asio::ip::tcp::socket& socket) {
  pollfd p{socket.native_handle(), POLLIN, 0};
  ::poll(&p, 1, 50);
  return socket.available();
}

}  // namespace tarn::tunnel::test
