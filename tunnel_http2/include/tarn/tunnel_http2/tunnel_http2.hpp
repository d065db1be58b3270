// HTTP/2 over the tunnel, put together in one place. The daemon, the
// computer's link, and the tests and benchmarks that stand in for either
// end all use these, so every one of them speaks to the tunnel the same way.
//
// The daemon:
//   accept; set_no_delay(socket);
//   tunnel::responder_handshake(socket, peer,
//       [&] { return tunnel::build_responder(tunnel::noise_params(), key); }, ...);
//   set_liveness(socket, limits.liveness);
//   http2::serve(byte_stream(EncryptedTcpStream(...)), handler, peer, daemon_settings());
// The computer:
//   tunnel::connect_tunnel(...);
//   set_no_delay(stream.next_layer()); set_liveness(stream.next_layer(), CLIENT_LIVENESS);
//   http2::Client(ex, byte_stream(std::move(stream)), computer_settings());
#pragma once

#include "tarn/base/platform/tcp.hpp"
#include "tarn/base/result.hpp"
#include "tarn/http2/byte_stream.hpp"
#include "tarn/http2/server.hpp"
#include "tarn/http2/settings.hpp"
#include "tarn/http2/stream_budget.hpp"
#include "tarn/tunnel/encrypted_stream.hpp"
#include "tarn/tunnel/snowfall.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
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

// The daemon's HTTP/2 settings. The largest frame it announces: the
// computer announces the same (the library's default), so a DATA frame and
// its 9-byte header fit one tunnel frame (`tunnel::MAX_FRAME_BLOCK`) and
// both directions cut bodies alike.
inline constexpr std::uint32_t DAEMON_MAX_FRAME_SIZE = 61440;
// An upload whose handler keeps up may have up to 2 MiB in flight (from the
// process's budget of extra window): a window per round trip is what a
// link with a long one carries. The connection's window grows with it.
inline constexpr std::uint32_t DAEMON_STREAM_WINDOW_MOST = 2 << 20;
// No more than a connection's share of the stream budget: a client that
// keeps to it queues its requests instead of having them refused.
inline constexpr std::uint32_t DAEMON_MAX_CONCURRENT_STREAMS =
    http2::StreamBudget::kConnectionStreams;
// settings() with the values above and the library's defaults otherwise.
http2::Settings daemon_settings();

// The computer's HTTP/2 settings (its gateway, transfers and probes). It
// has the memory to spare that the daemon, with up to 64 tunnels in 100 MB,
// has not.
//
// One read takes what one tunnel frame carries.
inline constexpr std::size_t COMPUTER_READ_BUFFER = tunnel::MAX_FRAME_BLOCK;
// A window is what a download moves per round trip. 4 MiB keeps a
// 300 Mbit/s Wi-Fi full at a 20 ms round trip even for text, whose bodies
// arrive some five times faster than the link carries them; with 1 MiB,
// 256 MB of text took 10.2 s there instead of 3.1 s, and of random bytes
// 10.6 s instead of 7.5 s.
inline constexpr std::uint32_t COMPUTER_STREAM_WINDOW = 4 * 1024 * 1024;
// A few downloads at once share the connection's window.
inline constexpr std::uint32_t COMPUTER_CONNECTION_WINDOW = 16 * 1024 * 1024;
// An upload reads ahead eight frames instead of two, so that several leave
// in one write (the link's bulk writes): the gateway's PUT of 1 GiB cost
// 0.61-0.65 CPU s per GB instead of 0.76-0.80, 1.15-1.18 GB/s instead of
// 1.09-1.12 (with four frames ahead, 0.67-0.75).
inline constexpr std::size_t COMPUTER_BODY_FRAMES = 8;
// A few uploads at once still get a full ring each.
inline constexpr std::size_t COMPUTER_BODY_BUDGET = 4 * 1024 * 1024;
// settings() with the values above and the library's defaults otherwise.
http2::Settings computer_settings();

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

}  // namespace tarn::tunnel_http2
