#include "tarn/tunnel/connect.hpp"

#include "tarn/tunnel/lib.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tarn::tunnel {

Task<Result<EncryptedTcpStream>> open_tunnel(asio::ip::tcp::socket socket, TunnelOptions options) {
  auto initiator = build_initiator(noise_params(), options.server_public_key,
                                   options.local_private_key);
  if (!initiator) co_return std::move(initiator).error().context(std::string(HANDSHAKE_FAILED));
  auto transport = co_await initiator_handshake(socket, std::move(initiator).value(),
                                                std::move(options.clock));
  if (!transport) co_return std::move(transport).error();
  co_return EncryptedTcpStream(std::move(socket), std::move(transport).value());
}

Task<Result<EncryptedTcpStream>> connect_tunnel(asio::ip::tcp::endpoint endpoint,
                                                TunnelOptions options) {
  asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
  auto [ec] = co_await socket.async_connect(endpoint, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return io_error(ec).context(std::string(CONNECT_FAILED));
  co_return co_await open_tunnel(std::move(socket), std::move(options));
}

}  // namespace tarn::tunnel
