#include "tarn/base/log.hpp"
#include "tarn/config/pairing.hpp"
#include "tarn/daemon/commands.hpp"
#include "tarn/daemon/keypair_store.hpp"

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/redirect_error.hpp>

namespace tarn::daemon {

using udp = asio::ip::udp;

namespace {

inline constexpr std::string_view kQrTarget = "tarn_server::ipc::qr";

// Sends the pairing client one datagram: its code, then our host name, port
// and public key. Holds the keypair's read lock to the end, so the key sent
// is the one in force for the whole exchange.
Task<Result<void>> pairing_task(config::QrConnection connection, std::filesystem::path storage,
                                std::uint16_t port) {
  TARN_INFO(kQrTarget, "qr code says to connect to {}:{}", connection.ip.to_string(),
            connection.port);
  auto ex = co_await asio::this_coro::executor;
  udp::socket socket(ex);
  boost::system::error_code ec;
  udp::endpoint any(asio::ip::address_v4::any(), 0);
  socket.open(any.protocol(), ec);
  if (!ec) socket.bind(any, ec);
  if (ec) co_return io_error(ec).context("failed to bind udp socket");
  // An IPv4 socket cannot reach a version 6 address: that fails here.
  socket.connect(udp::endpoint(connection.ip, connection.port), ec);
  if (ec) co_return io_error(ec).context("failed to connect to qr client");

  auto keys = co_await keypair_store(storage).read();
  TARN_CO_TRY(auto hostname, config::get_hostname());
  config::QrData data{connection.code, std::move(hostname), port, keys->public_key};
  TARN_CO_TRY(auto datagram,
              config::encode_qr_data(data).context("failed to encode hostname+pubkey as msgpack"));
  co_await socket.async_send(asio::buffer(datagram), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return io_error(ec).context("failed to send qr data to client");
  co_return ok();
}

Task<Result<std::string>> generate_config(const CommandContext& context) {
  TARN_CO_TRY(auto ip, config::get_local_ip().context("failed to get own ip address"));
  TARN_CO_TRY(auto hostname, config::get_hostname());
  std::string pubkey;
  {
    // The block releases the read lock as soon as the key is copied out as text, so a writer does
    // not wait for the encoding below.
    auto keys = co_await keypair_store(context.paths.storage).read();
    pubkey = public_key_text(*keys);
  }
  config::ConnectionConfig cc{ip.to_string(), context.port, std::move(hostname), std::move(pubkey)};
  co_return cc.to_toml().context("failed to encode new config as toml");
}

}  // namespace

Task<Result<std::string>> generate_config_command(const CommandContext& context) {
  auto config = co_await generate_config(context);
  if (!config)
    co_return std::move(config).error().context("failed to generate configuration string");
  // The person now carries the text to the computer, which connects
  // within the window.
  context.computers->open_window(PairingClock::now());
  co_return config;
}

Task<Result<std::string>> pairing_code_command(const CommandContext& context,
                                               std::string_view request) {
  auto decoded = [&]() -> Result<config::QrConnection> {
    if (!request.starts_with(config::kPairingCodePrefix)) return Error::msg("invalid qr code");
    return config::from_base64(request.substr(config::kPairingCodePrefix.size()));
  }();
  if (!decoded) co_return std::move(decoded).error().context("failed to process qr code");
  // The computer that showed the code connects once our answer reaches it.
  context.computers->remember_code(decoded->code, PairingClock::now());
  rt::spawn_logged(context.workers,
                   pairing_task(std::move(decoded).value(), context.paths.storage, context.port),
                   "qr pairing connection errored");
  co_return std::string("ok");
}

}  // namespace tarn::daemon
