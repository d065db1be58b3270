#include "tarn/daemon/server.hpp"

#include "tarn/base/log.hpp"
#include "tarn/http2/byte_stream.hpp"
#include "tarn/http2/server.hpp"
#include "tarn/tunnel/encrypted_stream.hpp"
#include "tarn/tunnel/handshake.hpp"
#include "tarn/tunnel/lib.hpp"
#include "tarn/tunnel/snowfall.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>

namespace tarn::daemon {

using tcp = asio::ip::tcp;

namespace {

Result<tcp::acceptor> bind_listener(const Executor& ex, std::uint16_t port) {
  boost::system::error_code ec;
  auto address = asio::ip::make_address("0.0.0.0", ec);
  tcp::acceptor acceptor(ex);
  tcp::endpoint endpoint(address, port);
  if (!ec) acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return io_error(ec).context("failed to bind port");
  return acceptor;
}

http2::Settings connection_settings() {
  http2::Settings settings;
  settings.max_frame_size = 61440;
  // One write to the encrypted stream is one frame: gather up to what a
  // frame carries, so each tag, prefix and compression call is shared by
  // as many HTTP/2 frames as fit.
  settings.write_batch = tunnel::MAX_FRAME_BLOCK;
  return settings;
}

// HTTP/2 over the encrypted stream, until the peer goes.
Task<Result<void>> connection_task(tcp::socket socket, std::string peer,
                                   tunnel::noise::TransportState transport,
                                   std::shared_ptr<http::Handler> handler) {
  tunnel::EncryptedTcpStream stream(std::move(socket), std::move(transport));
  auto served = co_await http2::serve(http2::make_byte_stream(std::move(stream)),
                                      std::move(handler), std::move(peer), connection_settings());
  if (!served) co_return std::move(served).error().context("connection errored");
  co_return ok();
}

// The opening and the handshake; a connection that passes both gets its
// connection task.
Task<Result<void>> tunnel_task(tcp::socket socket, std::string peer,
                               tunnel::noise::HandshakeState responder,
                               std::shared_ptr<http::Handler> handler) {
  TARN_CO_TRY(auto transport,
              co_await tunnel::responder_handshake(socket, peer, std::move(responder)));
  if (!transport) co_return ok();  // opening not accepted: drop the socket quietly
  auto ex = socket.get_executor();
  rt::spawn_logged(ex,
                   connection_task(std::move(socket), std::move(peer), std::move(*transport),
                                   std::move(handler)),
                   "encrypted connection errored");
  co_return ok();
}

}  // namespace

Task<Result<void>> run_server(std::uint16_t port, Executor workers,
                              RwLock<tunnel::noise::Keypair>& keypair,
                              std::shared_ptr<http::Handler> handler) {
  auto ex = co_await asio::this_coro::executor;
  TARN_CO_TRY(auto acceptor, bind_listener(ex, port));
  TARN_INFO(kServerTarget, "listening on port {}", port);
  for (;;) {
    boost::system::error_code ec;
    tcp::socket socket(workers);
    co_await acceptor.async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) continue;  // a failed accept is not the listener's failure
    auto endpoint = socket.remote_endpoint(ec);
    if (ec) continue;  // the peer is already gone
    // Replies are written whole, frame by frame: Nagle would hold a short
    // last frame back until the peer's delayed ACK (40 ms on Linux).
    socket.set_option(tcp::no_delay(true), ec);
    std::string peer = tunnel::peer_text(endpoint);
    TARN_DEBUG(kServerTarget, "accepted connection from {}", peer);

    auto params = tunnel::noise_params();
    Result<tunnel::noise::HandshakeState> responder = Error::msg("no keypair");
    {
      // Held only while the responder is built: a key regeneration waits
      // for at most this moment.
      auto keys = co_await keypair.read();
      responder = tunnel::build_responder(params, keys->private_key);
    }
    if (!responder) co_return std::move(responder).error().context("failed to build encryption");
    rt::spawn_logged(workers,
                     tunnel_task(std::move(socket), std::move(peer), std::move(*responder), handler),
                     "encrypted tunnel errored");
  }
}

}  // namespace tarn::daemon
