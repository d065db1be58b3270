// Test helpers: transport pairs, loopback sockets, running coroutines.
#pragma once

#include "tarn/base/runtime.hpp"
#include "tarn/testing/run_task.hpp"
#include "tarn/tunnel/noise/handshake_state.hpp"
#include "tarn/tunnel/noise_params.hpp"
#include "tarn/tunnel/testing/transport_pair.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <exception>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

namespace tarn::tunnel::test {

using Bytes = std::vector<std::uint8_t>;

using tarn::testing::transport_pair;
using tarn::testing::TransportPair;

using tarn::testing::run_task;

// Two connected TCP sockets on 127.0.0.1.
struct SocketPair {
  asio::ip::tcp::socket client;
  asio::ip::tcp::socket server;
};

inline SocketPair socket_pair(asio::io_context& ctx) {
  asio::ip::tcp::acceptor acceptor(ctx, {asio::ip::address_v4::loopback(), 0});
  asio::ip::tcp::socket client(ctx);
  client.connect(acceptor.local_endpoint());
  asio::ip::tcp::socket server = acceptor.accept();
  client.set_option(asio::ip::tcp::no_delay(true));
  server.set_option(asio::ip::tcp::no_delay(true));
  return {std::move(client), std::move(server)};
}

// Bytes waiting to be read on `socket` after giving the peer's data a
// moment to arrive.
std::size_t settled_available(asio::ip::tcp::socket& socket);

}  // namespace tarn::tunnel::test
