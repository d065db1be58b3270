// HTTP/2 over the tunnel, put together in one place. The daemon, the
// computer's link, and the tests and benchmarks that stand in for either
// end all use these, so every one of them speaks to the tunnel the same way.
//
// The daemon:
//   accept; set_no_delay(socket);
//   tunnel::responder_handshake(socket, peer, [&] { return responder(key); }, ...);
//   set_liveness(socket, limits.liveness);
//   http2::serve(byte_stream(EncryptedTcpStream(...)), handler, peer, settings(base));
// The computer:
//   tunnel::connect_tunnel(...);
//   set_no_delay(stream.next_layer()); set_liveness(stream.next_layer(), CLIENT_LIVENESS);
//   http2::Client(ex, byte_stream(std::move(stream)), settings(base));
#pragma once

#include "tarn/base/platform/tcp.hpp"
#include "tarn/base/result.hpp"
#include "tarn/http2/byte_stream.hpp"
#include "tarn/http2/server.hpp"
#include "tarn/http2/settings.hpp"
#include "tarn/tunnel/encrypted_stream.hpp"
#include "tarn/tunnel/noise/handshake_state.hpp"
#include "tarn/tunnel/noise/dh.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

namespace tarn::tunnel_http2 {

// `base` for a connection over the tunnel: HTTP/2 gathers its writes up to
// what one tunnel frame carries, so that one write to the encrypted stream
// is one frame and each tag, prefix and compression call is shared by as
// many HTTP/2 frames as fit; and an outgoing body's buffer holds two of the
// largest DATA frames (`base.max_frame_size`, which both ends announce
// alike), so that bodies leave in whole frames.
http2::Settings settings(http2::Settings base = {});

// The encrypted stream as the byte stream HTTP/2 speaks over.
std::unique_ptr<http2::ByteStream> byte_stream(tunnel::EncryptedTcpStream stream);

// Messages and replies are written whole: Nagle would hold a short last
// write back until the peer's delayed ACK (40 ms on Linux). Set as soon as
// the socket is connected, for the handshake's messages too. A failure only
// means the peer is already gone, which the connection finds out by itself.
void set_no_delay(asio::ip::tcp::socket& socket);

// How the computer notices a device that left the network. Sent data that
// the device has not acknowledged for 12 s ends the connection
// (ETIMEDOUT): keep-alive probes start only on an idle connection, so
// without it a device that left in the middle of a transfer holds every
// request for the system's retransmission limit, about 15 minutes. A phone
// on weak Wi-Fi acknowledges within seconds or is gone; 12 s leaves room
// under the 20 s in which a waiting request should learn that the device
// stopped answering. An idle connection is probed after 15 s, 5 s apart,
// the limit ending it after the first probes go unanswered.
inline constexpr platform::TcpLiveness CLIENT_LIVENESS{
    .idle = std::chrono::seconds(15),
    .interval = std::chrono::seconds(5),
    .probes = 3,
    .user_timeout = std::chrono::seconds(12),
};

// Keep-alive and the unacknowledged-data limit on a connected socket (see
// platform::TcpLiveness). A failure only means the peer is already gone.
Result<void> set_liveness(asio::ip::tcp::socket& socket, const platform::TcpLiveness& liveness);

// How the daemon turns away a computer whose static key it has not paired
// with: right after the handshake, before any HTTP/2 session, the server's
// SETTINGS and a GOAWAY with this code and this debug text
// (http2::refuse). The computer tells it from the other refusals by the
// code; the text is what a person reading a trace sees.
inline constexpr std::uint32_t NOT_PAIRED_ERROR_CODE = http2::kInadequateSecurity;
inline constexpr std::string_view NOT_PAIRED_REASON = "computer not paired";

// The daemon's side of the handshake, from its static key loaded once per
// keypair (noise::StaticKey::from_private): no key is derived again for
// each connection.
Result<tunnel::noise::HandshakeState> responder(const tunnel::noise::StaticKey& key);

}  // namespace tarn::tunnel_http2
