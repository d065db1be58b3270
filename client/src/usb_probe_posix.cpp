// Whether the USB multiplexer answers, on Linux and macOS: usbmuxd's
// socket, or the HOST:PORT that USBMUXD_SOCKET_ADDRESS names
// (usb_probe_windows.cpp has Windows' own).
#include "tarn/base/fd.hpp"
#include "tarn/client/usb.hpp"

#include <fmt/format.h>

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

}  // namespace tarn::client
