#pragma once

#include <cstdint>

namespace tarn::config {

// The TCP port of the daemon's tunnel listener, and the port that the
// connection configuration and the pairing datagram announce.
inline constexpr std::uint16_t kTunnelPort = 28988;

}  // namespace tarn::config
