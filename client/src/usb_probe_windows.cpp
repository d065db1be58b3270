// Whether the USB multiplexer answers, on Windows: Apple's mobile device
// service listens on 127.0.0.1:27015 (libusbmuxd's address there), or the
// HOST:PORT that USBMUXD_SOCKET_ADDRESS names.
#include "tarn/base/runtime.hpp"
#include "tarn/client/usb.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <fmt/format.h>

#include <cstdlib>

namespace tarn::client {

namespace {
// Where Apple's mobile device service takes connections.
constexpr const char* kServiceAddress = "127.0.0.1:27015";
}  // namespace

std::string usb_multiplexer_address() {
  const char* env = std::getenv("USBMUXD_SOCKET_ADDRESS");
  if (env != nullptr && *env != '\0') return env;
  return kServiceAddress;
}

std::optional<Error> usb_multiplexer_problem() {
  auto address = usb_multiplexer_address();
  auto colon = address.rfind(':');
  auto host = address.substr(0, colon == std::string::npos ? address.size() : colon);
  auto port = colon == std::string::npos ? std::string("27015") : address.substr(colon + 1);
  asio::io_context ctx;
  asio::ip::tcp::resolver resolver(ctx);
  boost::system::error_code ec;
  auto found = resolver.resolve(host, port, ec);
  if (ec) return io_error(ec).context(fmt::format("{}: no such address", address));
  asio::ip::tcp::socket socket(ctx);
  asio::connect(socket, found, ec);
  if (!ec) return std::nullopt;
  return io_error(ec).context(
      fmt::format("cannot reach the USB multiplexer (usbmuxd) at {}", address));
}

std::string usb_multiplexer_hint() {
  return "The USB multiplexer (usbmuxd: on Windows, Apple's mobile device service) does not run "
         "here.\n"
         "It comes with iTunes or the Apple Devices app; start it in Services (services.msc: Apple "
         "Mobile Device Service).";
}

}  // namespace tarn::client
