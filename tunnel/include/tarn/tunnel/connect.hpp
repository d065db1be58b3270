// The computer's side: open a tunnel to a daemon.
#pragma once

#include "tarn/base/result.hpp"
#include "tarn/base/runtime.hpp"
#include "tarn/tunnel/encrypted_stream.hpp"
#include "tarn/tunnel/handshake.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace tarn::tunnel {

struct TunnelOptions {
  // The daemon's static public key (from pairing or the connection
  // configuration).
  std::span<const std::uint8_t> server_public_key{};
  // Our static private key; a fresh one per connection when absent.
  std::optional<std::span<const std::uint8_t>> local_private_key{};
  // The time stamp of the opening.
  Clock clock = system_clock_now;
};

// Connects to `endpoint`, sends the opening and runs the handshake as the
// initiator, then wraps the socket. Fails with CONNECT_FAILED,
// OPENING_REFUSED (the daemon closed the connection without answering) or
// HANDSHAKE_FAILED, with their codes, in front of the cause (see
// tunnel_error.hpp and handshake.hpp); a key the
// Noise parameters cannot use fails before connecting, with
// HANDSHAKE_FAILED.
Task<Result<EncryptedTcpStream>> connect_tunnel(asio::ip::tcp::endpoint endpoint,
                                                TunnelOptions options);

// The same on a socket that is already connected.
Task<Result<EncryptedTcpStream>> open_tunnel(asio::ip::tcp::socket socket, TunnelOptions options);

}  // namespace tarn::tunnel
