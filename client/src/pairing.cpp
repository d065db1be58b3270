#include "tarn/client/pairing.hpp"

#include "tarn/base/platform/random.hpp"
#include "tarn/client/profile.hpp"
#include "tarn/tunnel/pairing_proof.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include <fmt/format.h>

#include <openssl/crypto.h>

#include <vector>

namespace tarn::client {

using Clock = std::chrono::steady_clock;

Result<config::PairingCode> fresh_pairing_code(std::span<const std::uint8_t> computer_key) {
  tunnel::PairingNonce nonce{};
  TARN_CHECK(platform::random_bytes(nonce));
  // Every byte of the code keeps to 7 bits (commit_pairing_code clears the
  // rest), so the pairing code's text stays on one terminal line and its QR
  // code within an 80x24 terminal.
  return tunnel::commit_pairing_code(nonce, computer_key);
}

std::string pairing_code_text(const config::QrConnection& connection) {
  return std::string(config::kPairingCodePrefix) + config::to_base64(connection);
}

Result<std::optional<config::ConnectionConfig>> read_pairing_reply(
    std::span<const std::uint8_t> datagram, const config::PairingCode& code,
    const boost::asio::ip::address& source) {
  using Reply = std::optional<config::ConnectionConfig>;
  if (datagram.size() < code.size()) return Reply();
  // The code is the only thing that ties the datagram to this pairing.
  if (CRYPTO_memcmp(datagram.data(), code.data(), code.size()) != 0) return Reply();
  auto data = config::decode_qr_data(datagram);
  if (!data) return std::move(data).error().context("the device's answer cannot be read");
  config::ConnectionConfig connection;
  auto ip = source;
  if (ip.is_v6() && ip.to_v6().is_v4_mapped()) {
    ip = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, ip.to_v6());
  }
  connection.ip = ip.to_string();
  connection.port = data->port;
  connection.hostname = data->hostname;
  connection.pubkey = config::Base64::encode(data->pubkey);
  auto usable = check_connection(connection);
  if (!usable) return std::move(usable).error().context("the device's answer cannot be used");
  return Reply(std::move(connection));
}

std::string format_countdown(Clock::duration left) {
  auto seconds = std::chrono::ceil<std::chrono::seconds>(left).count();
  if (seconds < 0) seconds = 0;
  return fmt::format("{}:{:02}", seconds / 60, seconds % 60);
}

Task<Result<config::ConnectionConfig>> await_pairing_reply(
    boost::asio::ip::udp::socket& socket, const config::PairingCode& code, Clock::duration timeout,
    std::function<void(Clock::duration)> tick) {
  using namespace boost::asio::experimental::awaitable_operators;
  constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
  auto ex = co_await asio::this_coro::executor;
  const auto deadline = Clock::now() + timeout;
  // A UDP datagram holds at most this much.
  std::vector<std::uint8_t> buf(65536);
  asio::steady_timer second(ex);
  auto next_tick = Clock::now();
  for (;;) {
    auto now = Clock::now();
    if (now >= deadline) {
      if (tick) tick(Clock::duration::zero());
      co_return Error::msg(fmt::format("no answer from a device within {}",
                                       format_countdown(timeout)),
                           ErrorKind::TimedOut);
    }
    if (now >= next_tick) {
      if (tick) tick(deadline - now);
      // Ticks fall on whole seconds of the time left.
      auto into_second = (deadline - now) % std::chrono::seconds(1);
      next_tick = now +
                  (into_second == Clock::duration::zero() ? std::chrono::seconds(1) : into_second);
    }
    second.expires_at(std::min(next_tick, deadline));
    boost::asio::ip::udp::endpoint from;
    auto outcome = co_await (socket.async_receive_from(asio::buffer(buf), from, use_tuple) ||
                             second.async_wait(use_tuple));
    if (outcome.index() == 1) continue;
    auto [ec, n] = std::get<0>(outcome);
    if (ec) co_return io_error(ec).context("failed to receive on the pairing port");
    auto reply = read_pairing_reply(std::span(buf).first(n), code, from.address());
    if (!reply) co_return std::move(reply).error();
    if (*reply) co_return std::move(**reply);
  }
}

}  // namespace tarn::client
