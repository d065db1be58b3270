#include "tarn/client/usb.hpp"

#include "tarn/base/fd.hpp"
#include "tarn/tunnel/connect.hpp"

#include <usbmuxd.h>

#include "tarn/base/platform/tcp.hpp"

#include <netdb.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace tarn::client {

namespace {

// The multiplexer's socket on Linux and macOS, as libusbmuxd has it.
constexpr const char* kSystemSocket = "/var/run/usbmuxd";

Error connect_failed(Error e) { return tunnel::tunnel_error(tunnel::TunnelErrc::connect_failed, std::move(e)); }

Result<UsbDevice> choose(const std::vector<UsbDevice>& devices, const std::optional<std::string>& udid) {
  if (udid) {
    for (const auto& d : devices) {
      if (d.udid == *udid) return d;
    }
    return Error::msg(fmt::format("no device with UDID {} is attached over USB", *udid), ErrorKind::NotFound);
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

std::string usb_multiplexer_address() {
  const char* env = std::getenv("USBMUXD_SOCKET_ADDRESS");
  if (env != nullptr && *env != '\0') return env;
  return std::string("UNIX:") + kSystemSocket;
}

std::optional<Error> usb_multiplexer_problem() {
  auto address = usb_multiplexer_address();
  UniqueFd fd;
  int failed = 0;
  if (address.starts_with("UNIX:")) {
    auto path = address.substr(5);
    sockaddr_un sun{};
    if (path.size() >= sizeof sun.sun_path)
      return Error::msg(fmt::format("'{}' is too long a socket path", path));
    sun.sun_family = AF_UNIX;
    std::memcpy(sun.sun_path, path.data(), path.size());
    fd.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd && ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&sun), sizeof sun) != 0)
      failed = errno;
  } else {
    auto colon = address.rfind(':');
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    auto host = address.substr(0, colon == std::string::npos ? address.size() : colon);
    auto port = colon == std::string::npos ? std::string("27015") : address.substr(colon + 1);
    if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0) {
      return Error::msg(fmt::format("{}: {}", address, ::gai_strerror(rc)), ErrorKind::NotFound);
    }
    fd.reset(::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd && ::connect(fd.get(), found->ai_addr, found->ai_addrlen) != 0) failed = errno;
    ::freeaddrinfo(found);
  }
  if (!fd) failed = errno;
  if (failed == 0) return std::nullopt;
  return Error::from_errno(failed).context(
      fmt::format("cannot reach the USB multiplexer (usbmuxd) at {}",
                  address.starts_with("UNIX:") ? address.substr(5) : address));
}

std::string usb_multiplexer_hint() {
  return "The USB multiplexer (usbmuxd) does not run here. Install it (Debian, Ubuntu: sudo apt "
         "install\n"
         "usbmuxd) and start it (sudo systemctl start usbmuxd; plugging the device in starts it "
         "too).";
}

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

Task<Result<asio::ip::tcp::socket>> usb_connect(std::optional<std::string> udid, std::uint16_t port) {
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
      return connect_failed(Error::from_errno(-fd).context(
          fmt::format("the USB multiplexer could not connect to port {} of {}", port, device->udid)));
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
