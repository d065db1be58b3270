// The two system facts this library asks for: the local address and the
// host name (through Asio, the same on every system).
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/host_name.hpp>
#include <boost/asio/ip/udp.hpp>

#include "tarn/base/runtime.hpp"
#include "tarn/base/text.hpp"
#include "tarn/config/pairing.hpp"

namespace tarn::config {

Result<boost::asio::ip::address> get_local_ip() {
  return get_local_ip(boost::asio::ip::address_v4(kRouteProbeAddress));
}

Result<boost::asio::ip::address> get_local_ip(const boost::asio::ip::address_v4& destination) {
  boost::asio::io_context ctx;
  boost::asio::ip::udp::socket socket(ctx);
  boost::system::error_code ec;
  socket.open(boost::asio::ip::udp::v4(), ec);
  if (!ec) socket.bind({boost::asio::ip::address_v4::any(), 0}, ec);
  if (ec) return io_error(ec).context("failed to bind udp socket");
  // A UDP connect sends nothing: it only makes the system pick the route,
  // and with it the local address.
  socket.connect({destination, 80}, ec);
  if (ec) return io_error(ec).context("failed to connect socket");
  auto local = socket.local_endpoint(ec);
  if (ec) return io_error(ec).context("failed to get local address");
  return local.address();
}

Result<std::string> get_hostname() {
  boost::system::error_code ec;
  std::string name = boost::asio::ip::host_name(ec);
  if (ec) return io_error(ec).context("failed to get hostname");
  if (!is_valid_utf8(name)) return Error::msg("failed to convert hostname to string");
  return name;
}

}  // namespace tarn::config
