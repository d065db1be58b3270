// The gateway's way to the device: one HTTP/2 connection over the tunnel,
// opened again whenever it drops.
#pragma once

#include "tarn/base/http.hpp"
#include "tarn/base/result.hpp"
#include "tarn/base/runtime.hpp"
#include "tarn/client/upstream.hpp"
#include "tarn/http2/byte_stream.hpp"
#include "tarn/http2/settings.hpp"
#include "tarn/tunnel/noise/keys.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tarn::http2 {
class Client;
}

namespace tarn::client {

// A refused stream is sent again at most this many times, after pauses
// that start at kRefusedPauseFirst and double: the device refuses a stream
// when its places for streams are taken, and they come free as the
// requests in flight finish (within milliseconds for listings and small
// files). The pauses add up to about 3 s, which a file browser waits
// without complaint, before the client gets a 503 saying the device is busy.
inline constexpr int kRefusedRetries = 5;
inline constexpr std::chrono::milliseconds kRefusedPauseFirst{100};

// How long one connection attempt (TCP connect and handshake) may take.
// A device that left the network does not refuse: its SYNs just go
// unanswered, for minutes if nobody stops waiting.
inline constexpr std::chrono::milliseconds kConnectTimeout{10000};

// How long a fresh connection may take to show that the device serves it:
// one round trip after the handshake, which took two itself; a device that
// passed the handshake and then says nothing for this long is as good as
// gone.
inline constexpr std::chrono::milliseconds kReadyTimeout{5000};

// What the link tells about its connection, for the person at the screen.
struct LinkEvent {
  enum class Kind {
    Connected,    // a connection is up (`again`: not the first one)
    Lost,         // the connection ended; `error` says why
    RetryFailed,  // a reconnection attempt failed; next try after `retry_in`
  };
  Kind kind;
  bool again = false;
  std::optional<Error> error;
  std::chrono::milliseconds retry_in{0};
};

struct LinkOptions {
  http2::Settings http2;
  // Pauses before a refused stream is sent again, and how many times.
  std::chrono::milliseconds refused_pause{kRefusedPauseFirst};
  int refused_retries = kRefusedRetries;
  // Waits between reconnection attempts: the first, doubled after every
  // failure up to the last. A device that turned the tunnel away is not
  // asked again sooner either, however many requests come.
  std::chrono::milliseconds first_retry{250};
  std::chrono::milliseconds max_retry{5000};
  // How long a fresh connection may take to show that the device serves
  // it (http2::Client::ready).
  std::chrono::milliseconds ready_timeout{kReadyTimeout};
};

class TunnelLink final : public Upstream, public std::enable_shared_from_this<TunnelLink> {
 public:
  // Opens a byte stream to the device (the tunnel, or in tests any stream).
  using Connector = std::function<Task<Result<std::unique_ptr<http2::ByteStream>>>()>;
  using Listener = std::function<void(const LinkEvent&)>;

  // The link closes itself, as close() does, when the last of the
  // pointers that this hands out (and their copies) goes: no one could
  // close it after that, and it would reconnect for ever.
  static std::shared_ptr<TunnelLink> create(const Executor& ex, Connector connect,
                                            LinkOptions options, Listener listener);
  ~TunnelLink() override;

  // Makes the first connection; its error when that fails.
  Task<Result<void>> open();
  // Uses the current connection, connecting first when there is none (one
  // attempt at a time, shared by every request that waits for it). When a
  // connection has dropped, attempts go on in the background with growing
  // waits until one succeeds.
  // A request the device refuses unprocessed is sent again (see Replay) or
  // answered by the link itself with 503 and the reason.
  Task<Result<http::Response>> send(http::Request request, Replay replay) override;
  // Ends the connection (GOAWAY; requests in flight finish) and stops
  // reconnecting.
  Task<void> close();

 private:
  TunnelLink(const Executor& ex, Connector connect, LinkOptions options, Listener listener);
  using ClientPtr = std::shared_ptr<http2::Client>;

  Task<Result<ClientPtr>> current();
  // After the device turned a connection away: whether the wait before
  // asking again is still running (the refusal stands until then).
  bool refusal_stands() const;
  Task<void> attempt();
  Task<void> watch(ClientPtr client);
  // Forgets `client` if it is the current connection, reports why and
  // starts reconnecting. `unanswered`: nothing was answered on it, so that
  // a GOAWAY that ended it counts as a refusal.
  void drop(const ClientPtr& client, Error why, bool unanswered = false);
  // The first wait is `delay`, doubled after each failed attempt.
  Task<void> reconnect_loop(std::chrono::milliseconds delay);
  // One more refusal in a row: the wait before asking again grows.
  void note_refusal();
  void emit(LinkEvent event);

  Executor ex_;
  asio::strand<Executor> strand_;
  Connector connect_;
  LinkOptions options_;
  Listener listener_;

  // Strand-only state.
  ClientPtr client_;
  bool connecting_ = false;
  bool ever_connected_ = false;
  bool reconnecting_ = false;
  bool closed_ = false;
  std::optional<Error> last_error_;
  // The last attempt was turned away (a GOAWAY before the device served
  // anything): not asked again before this, the wait doubling with each
  // refusal in a row.
  std::chrono::steady_clock::time_point refused_until_{};
  std::chrono::milliseconds refusal_wait_{0};
  // Whether close() was called; read by the last pointer's owner on any
  // thread.
  std::atomic<bool> close_called_{false};
  struct Waits;
  std::unique_ptr<Waits> waits_;
};

// The static keys a tunnel is made with.
struct TunnelKeys {
  std::vector<std::uint8_t> device;  // the device's public key
  // This computer's keypair, its identity (identity.hpp): what the device
  // knows it by. Null only for stand-ins of the device that let any key
  // in: the tunnel then gets a fresh key of its own.
  std::shared_ptr<const tunnel::noise::Keypair> computer;
};

// A connector for the real device: TCP to `endpoint`, the tunnel opening
// and handshake with `keys`, TCP keep-alive on, and the encrypted stream as
// an HTTP/2 byte stream.
TunnelLink::Connector tunnel_connector(boost::asio::ip::tcp::endpoint endpoint, TunnelKeys keys);

// The tunnel opened on a connection made some other way (through the USB
// multiplexer), within the same time limit as tunnel_connector's.
Task<Result<std::unique_ptr<http2::ByteStream>>> tunnel_over(asio::ip::tcp::socket socket,
                                                             TunnelKeys keys);

// One tunnel to `endpoint` to learn whether the device serves this
// computer, let go at once: success, or why not (the errors of
// tunnel_connector and of a link's attempt: a refusal with its code,
// silence, a changed key), all within `limit`.
Task<Result<void>> probe_tunnel(boost::asio::ip::tcp::endpoint endpoint, TunnelKeys keys,
                                std::chrono::milliseconds limit);

// How a device turned a tunnel away right after the handshake (a GOAWAY
// before it served anything), by the GOAWAY's code.
// - not paired: it does not know this computer's key
//   (tunnel_http2::NOT_PAIRED_ERROR_CODE); trying again does not help
//   until the computer is paired;
// - busy: ENHANCE_YOUR_CALM, all its tunnel places are taken; it may let
//   us in later;
// - other: any other code.
enum class DeviceRefusal { none, not_paired, busy, other };
DeviceRefusal refusal_of(const Error& error);

// Whether an error of the link means that the device gave no answer at all
// (silence past a deadline, no route to it), as opposed to a refusal or a
// broken answer: the gateway answers the first with 504, the rest with 502.
bool is_silence(const Error& error);

}  // namespace tarn::client
