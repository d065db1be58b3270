#include "support.hpp"

#include <chrono>
#include <thread>

namespace tarn::tunnel::test {

std::size_t settled_available(asio::ip::tcp::socket& socket) {
  // Bytes in flight on loopback arrive within a few milliseconds.
  constexpr auto kSettle = std::chrono::milliseconds(50);
  auto until = std::chrono::steady_clock::now() + kSettle;
  while (socket.available() == 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return socket.available();
}

}  // namespace tarn::tunnel::test
