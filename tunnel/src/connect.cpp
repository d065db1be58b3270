#include "tarn/tunnel/connect.hpp"

#include "tarn/tunnel/noise_params.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tarn::tunnel {

namespace {

Result<noise::HandshakeState> initiator_for(const TunnelOptions& options) {
  auto built = build_initiator(noise_params(), options.server_public_key,
                               options.local_private_key);
  if (!built) return tunnel_error(TunnelErrc::handshake_failed, std::move(built).error());
  return built;
}

Task<Result<EncryptedTcpStream>> handshake(asio::ip::tcp::socket socket,
                                           noise::HandshakeState initiator, Clock clock) {
  TARN_CO_TRY(auto transport,
              co_await initiator_handshake(socket, std::move(initiator), std::move(clock)));
  co_return EncryptedTcpStream(std::move(socket), std::move(transport));
}

}  // namespace

Task<Result<EncryptedTcpStream>> open_tunnel(asio::ip::tcp::socket socket, TunnelOptions options) {
  TARN_CO_TRY(auto initiator, initiator_for(options));
  co_return co_await handshake(std::move(socket), std::move(initiator), std::move(options.clock));
}

Task<Result<EncryptedTcpStream>> connect_tunnel(asio::ip::tcp::endpoint endpoint,
                                                TunnelOptions options) {
  // Built before the socket exists, so options that cannot make an initiator fail as
  // handshake_failed without a connection attempt.
  TARN_CO_TRY(auto initiator, initiator_for(options));
  asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
  auto [ec] = co_await socket.async_connect(endpoint, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return tunnel_error(TunnelErrc::connect_failed, io_error(ec));
  co_return co_await handshake(std::move(socket), std::move(initiator), std::move(options.clock));
}

}  // namespace tarn::tunnel
