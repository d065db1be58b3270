// The device over its USB cable: a connection to the daemon's port through
// the USB multiplexing daemon (usbmuxd), made with libusbmuxd. The
// multiplexer's socket is the system's, or the one USBMUXD_SOCKET_ADDRESS
// names ("UNIX:/path" or "HOST:PORT").
#pragma once

#include "tarn/base/result.hpp"
#include "tarn/base/runtime.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tarn::client {

struct UsbDevice {
  std::string udid;
  std::uint32_t handle = 0;
};

// The devices attached over USB (network-attached ones are left out).
Result<std::vector<UsbDevice>> usb_devices();

// Connects to `port` on the device `udid`, or on the only device attached
// when no UDID is given. Errors carry tunnel::CONNECT_FAILED (and its code)
// in front, as failed TCP connections do: NotFound when no (such) device is
// attached, InvalidInput when several are and none was named.
//
// The result is a byte stream to the daemon's port in the shape of a TCP
// socket (the multiplexer's socket, handed over after its "Connect"), so
// that the tunnel opens on it as on any connection; its TCP options do not
// apply and are left alone.
Task<Result<asio::ip::tcp::socket>> usb_connect(std::optional<std::string> udid, std::uint16_t port);

}  // namespace tarn::client
