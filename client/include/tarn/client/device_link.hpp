// How every command reaches a device: the profile's address (or the one
// given for the run), the device's name on the local network when that
// address does not answer, or its USB cable. `tarn connect` keeps the link
// for its gateway; pull, push, ls and photos open one for their run.
#pragma once

#include "tarn/base/runtime.hpp"
#include "tarn/client/console.hpp"
#include "tarn/client/profile.hpp"
#include "tarn/client/tunnel_link.hpp"

#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace tarn::client {

// How long a host name may take to resolve: the device's when its stored
// address does not answer (the system resolver asks mDNS for NAME.local),
// and --listen's.
inline constexpr std::chrono::seconds kResolveTimeout{5};

// Where the device is reached, shared by the connector (on the link's
// strand) and whoever watches the profile; replaced whole when the profile
// changes.
struct DeviceReach {
  mutable std::mutex mutex;
  Profile profile;
  std::optional<boost::asio::ip::address> address;  // --address: this run only
  bool usb = false;
  std::optional<std::string> udid;
  // This computer's identity, the same for every tunnel.
  std::shared_ptr<const tunnel::noise::Keypair> computer;

  Profile get() const {
    std::lock_guard lock(mutex);
    return profile;
  }
  void set(Profile p) {
    std::lock_guard lock(mutex);
    profile = std::move(p);
  }
};

// Opens the tunnel to the device: over USB, at the address given for this
// run, or at the profile's address; when that does not answer, at the
// address its host name has on the local network now, which then goes into
// the profile (said on the console).
TunnelLink::Connector device_connector(std::shared_ptr<DeviceReach> reach, Console& console,
                                       const ProfileStore& store);

// Where a person reads the device is reached: "USB" or "ADDRESS:PORT".
std::string reach_text(const DeviceReach& reach);

// The time of day, "14:03:27", in front of the console's lines.
std::string clock_now();

}  // namespace tarn::client
