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

// Where the multiplexer is to be found: USBMUXD_SOCKET_ADDRESS
// ("UNIX:/path" or "HOST:PORT") or the system's socket, /var/run/usbmuxd.
std::string usb_multiplexer_address();
// Whether something takes connections at that address: nothing when it
// does, else why not, as the system says it (no socket there: ENOENT;
// a socket nobody serves: ECONNREFUSED). libusbmuxd itself reports any
// failure to connect as one code, which says nothing true.
std::optional<Error> usb_multiplexer_problem();
// What to do when the multiplexer cannot be reached.
std::string usb_multiplexer_hint();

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
Task<Result<asio::ip::tcp::socket>> usb_connect(std::optional<std::string> udid,
                                                std::uint16_t port);

}  // namespace tarn::client
