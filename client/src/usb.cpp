#include "tarn/client/usb.hpp"

#include "tarn/base/fd.hpp"
#include "tarn/tunnel/connect.hpp"

#include <usbmuxd.h>

#include "tarn/base/platform/tcp.hpp"

#include <fmt/format.h>

namespace tarn::client {

namespace {

Error connect_failed(Error e) {
  return tunnel::tunnel_error(tunnel::TunnelErrc::connect_failed, std::move(e));
}

Result<UsbDevice> choose(const std::vector<UsbDevice>& devices,
                         const std::optional<std::string>& udid) {
  if (udid) {
    for (const auto& d : devices) {
      if (d.udid == *udid) return d;
    }
    return Error::msg(fmt::format("no device with UDID {} is attached over USB", *udid),
                      ErrorKind::NotFound);
  }
  if (devices.empty()) return Error::msg("no device is attached over USB", ErrorKind::NotFound);
  if (devices.size() > 1) {
    std::string all;
    for (const auto& d : devices) all += (all.empty() ? "" : ", ") + d.udid;
    return Error::msg(fmt::format("{} devices are attached over USB ({}): name one, as in --usb {}",
                                  devices.size(), all, devices.front().udid),
                      ErrorKind::InvalidInput);
  }
  return devices.front();
}

}  // namespace

Result<std::vector<UsbDevice>> usb_devices() {
  usbmuxd_device_info_t* list = nullptr;
  int count = usbmuxd_get_device_list(&list);
  if (count < 0) {
    // libusbmuxd's code is the same whatever went wrong; the socket tells.
    if (auto problem = usb_multiplexer_problem()) return std::move(*problem);
    return Error::from_errno(-count).context(
        "the USB multiplexer (usbmuxd) did not list its devices");
  }
  std::vector<UsbDevice> out;
  for (int i = 0; i < count && list != nullptr; ++i) {
    if (list[i].conn_type != CONNECTION_TYPE_USB) continue;
    out.push_back({std::string(list[i].udid), list[i].handle});
  }
  if (list != nullptr) usbmuxd_device_list_free(&list);
  return out;
}

Task<Result<asio::ip::tcp::socket>> usb_connect(std::optional<std::string> udid,
                                                std::uint16_t port) {
  auto ex = co_await asio::this_coro::executor;
  // libusbmuxd blocks: it runs on the blocking pool. (The call is a named
  // value, not a temporary of the co_await: g++ 12 destroys such
  // temporaries twice.)
  auto call = [udid, port]() -> Result<int> {
    auto devices = usb_devices();
    if (!devices) return connect_failed(std::move(devices).error());
    auto device = choose(*devices, udid);
    if (!device) return connect_failed(std::move(device).error());
    int fd = usbmuxd_connect(device->handle, port);
    if (fd < 0) {
      return connect_failed(Error::from_errno(-fd).context(fmt::format(
          "the USB multiplexer could not connect to port {} of {}", port, device->udid)));
    }
    return fd;
  };
  auto fd = co_await rt::blocking(std::move(call));
  if (!fd) co_return std::move(fd).error();
  asio::ip::tcp::socket socket(ex);
  boost::system::error_code ec;
  // On Windows libusbmuxd hands over a Winsock socket, as an int.
  auto handle = platform::SocketHandle(*fd);
  socket.assign(asio::ip::tcp::v4(), handle, ec);
  if (ec) {
    platform::close_socket(handle);
    co_return connect_failed(io_error(ec));
  }
  co_return socket;
}

}  // namespace tarn::client
