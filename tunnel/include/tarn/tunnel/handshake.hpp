// The tunnel handshake: the opening, then the three Noise messages over
// size-prefixed transport (net.hpp), for both ends.
//
// Responder (the daemon):
//   auto key = noise::StaticKey::from_private(private_key);   // once per keypair
//   auto outcome = co_await responder_handshake(
//       socket, peer, [&] { return build_responder(noise_params(), *key); }, limits);
//   // error: log it; nullopt: opening not accepted, just drop the socket;
//   // a transport state: EncryptedTcpStream(std::move(socket), std::move(**outcome))
// (responder_handshake also takes a responder built beforehand.)
// Initiator (the computer): see connect.hpp.
#pragma once

#include "tarn/base/result.hpp"
#include "tarn/base/runtime.hpp"
#include "tarn/tunnel/net.hpp"
#include "tarn/tunnel/noise/handshake_state.hpp"
#include "tarn/tunnel/noise/params.hpp"
#include "tarn/tunnel/noise/transport_state.hpp"
#include "tarn/tunnel/opening.hpp"
#include "tarn/tunnel/tunnel_error.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarn::tunnel {

// The payload of the responder's handshake message.
inline constexpr std::uint8_t RESPONDER_PAYLOAD = 0xa5;

// The log target of the responder's handshake lines.
inline constexpr std::string_view HANDSHAKE_LOG_TARGET = "tarn_server::server";

enum class Opening { Accepted, NotAccepted };

// Reads and checks the opening: the key, time and pad blocks (16, 16 and
// 114 bytes, one exact read each), then, only if the time stamp is fresh,
// the masked magic into the front of `buffer` (grown to at least 114
// bytes). An error for a read error, the end of the stream or a clock
// before the epoch.
Task<Result<Opening>> read_magic(asio::ip::tcp::socket& stream, std::vector<std::uint8_t>& buffer,
                                 Clock clock = system_clock_now);

// A Noise responder for the tunnel: the parameters and the local static
// private key, nothing else (no prologue, no remote key). The error is the
// Noise error (the daemon puts "failed to build encryption" in front).
Result<noise::HandshakeState> build_responder(const noise::NoiseParams& params,
                                              std::span<const std::uint8_t> private_key);
// The same from the stored keypair: the public key is taken as it is
// instead of being computed from the private key, which saves a fifth of
// the responder's handshake cost. A public key that does not belong to the
// private key fails every handshake, as it would with the other form
// (clients know the daemon by that public key).
Result<noise::HandshakeState> build_responder(const noise::NoiseParams& params,
                                              std::span<const std::uint8_t> private_key,
                                              std::span<const std::uint8_t> public_key);
// The same from a static key loaded once (noise::StaticKey::from_keypair)
// and kept beside the keypair: the cheapest form, for a daemon that
// accepts many connections.
Result<noise::HandshakeState> build_responder(const noise::NoiseParams& params,
                                              const noise::StaticKey& key);

// What the responder lets an initiator that has not proved itself make it
// hold.
struct HandshakeLimits {
  // The largest handshake message read; a larger announced size fails the
  // read before any of its bytes is taken. The protocol allows up to
  // MAX_RECEIVED_SIZE; a server facing strangers sets less (its own
  // initiator's messages are 48 and 64 bytes).
  std::size_t max_message = MAX_RECEIVED_SIZE;
};

// Makes the Noise responder for one connection, once its opening passed.
using ResponderBuilder = std::function<Result<noise::HandshakeState>()>;

// The responder's side of a connection: read_magic, then messages 0,2,
// 2,1 and 4,5, logging under HANDSHAKE_LOG_TARGET. Yields the transport
// state, nothing when the opening was not accepted (the socket should just
// be dropped: nothing was logged or sent), or an error whose outermost
// text names the failed step ("failed to initialize handshake", "failed to
// read handshake message 0,2", ...). `peer` is the peer's address as it
// should appear in the log lines.
Task<Result<std::optional<noise::TransportState>>> responder_handshake(
    asio::ip::tcp::socket& stream, std::string peer, noise::HandshakeState responder,
    Clock clock = system_clock_now);
// The same with the responder built only once the opening has passed and
// the first handshake message is in, right before its cryptography, so
// that a connection that never proves it knows the magic, or never sends a
// message, costs no cryptography and no handshake state. A failure to
// build it (which a caller may also use to refuse the message unread)
// fails with "failed to build encryption". Handshake messages above
// `limits.max_message` fail their read. `proved`, if given, is called once
// the initiator's first message has been read: the pattern lets only an
// initiator that knows our static public key get that far.
Task<Result<std::optional<noise::TransportState>>> responder_handshake(
    asio::ip::tcp::socket& stream, std::string peer, ResponderBuilder build, HandshakeLimits limits,
    Clock clock = system_clock_now, std::function<void()> proved = {});

// A Noise initiator for the tunnel: the daemon's static public key, and our
// own static private key or, without one, a fresh key for this connection.
Result<noise::HandshakeState> build_initiator(
    const noise::NoiseParams& params, std::span<const std::uint8_t> server_public_key,
    std::optional<std::span<const std::uint8_t>> local_private_key = std::nullopt);

// The initiator's side on a connected socket: sends the opening (key and
// pad from the random source, time from `clock`), then messages 0,2 and
// 4,5 and reads 2,1. Errors: OPENING_REFUSED or HANDSHAKE_FAILED (with
// their TunnelErrc, see tunnel_error.hpp) in front of the step's own text ("failed to send tunnel
// opening", "failed to parse handshake message 2,1", ...).
Task<Result<noise::TransportState>> initiator_handshake(asio::ip::tcp::socket& stream,
                                                        noise::HandshakeState initiator,
                                                        Clock clock = system_clock_now);

// The peer's address as the log lines show it: "a.b.c.d:port", or
// "[v6]:port".
std::string peer_text(const asio::ip::tcp::endpoint& endpoint);

}  // namespace tarn::tunnel
