#include "tarn/daemon/server.hpp"

#include "tarn/base/log.hpp"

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

}  // namespace

Task<Result<void>> run_server(std::uint16_t port, Executor workers) {
  auto ex = co_await asio::this_coro::executor;
  TARN_CO_TRY(auto acceptor, bind_listener(ex, port));
  TARN_INFO(kServerTarget, "listening on port {}", port);
  for (;;) {
    boost::system::error_code ec;
    tcp::socket socket(workers);
    co_await acceptor.async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) continue;  // a failed accept is not the listener's failure
    boost::system::error_code peer_ec;
    auto peer = socket.remote_endpoint(peer_ec);
    TARN_DEBUG(kServerTarget, "accepted connection from {}:{}", peer.address().to_string(),
               peer.port());
  }
}

}  // namespace tarn::daemon
