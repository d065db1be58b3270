// A stand-in for the device in the gateway's tests: an HTTP/2 server on a
// loopback port with a handler whose answers the tests choose by path,
// reached through a TunnelLink over plain TCP.
//
// Paths:
//   /echo            reads the whole body; answers 200 "size=N sum=S" and
//                    records the request (method, authority, target, headers)
//   /bytes?n=N[&chunked]
//                    N bytes of pattern(), with Content-Length unless chunked
//   /status/CODE     that status, no body
//   /early           403 at once, the body left unread
//   /hold            reads nothing until release(), then answers as /echo
#pragma once

#include "tarn/base/platform/tcp.hpp"

#include "tarn/base/http.hpp"
#include "tarn/base/runtime.hpp"
#include "tarn/client/tunnel_link.hpp"
#include "tarn/http2/stream_budget.hpp"
#include "tarn/tunnel/noise/dh.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tarn::client::testing {

// The byte at `offset` of every generated body: a pseudo-random table whose
// length (a prime) lines up with no buffer size.
inline constexpr std::size_t kPatternPeriod = 1048573;
const std::uint8_t* pattern_table();
inline std::uint8_t pattern(std::uint64_t offset) {
  return pattern_table()[offset % kPatternPeriod];
}
std::string pattern_string(std::uint64_t n);

struct Seen {
  std::string method, authority, target;
  http::Headers headers;
};

class Upstream {
 public:
  struct Options {
    // Speak the tunnel (opening, handshake, encrypted frames) under HTTP/2,
    // as the daemon does, instead of plain TCP.
    bool tunnel = false;
    // The server's stream budget, when not the process's.
    http2::StreamBudget* stream_budget = nullptr;
    // Serves every request with this handler (a WebDAV handler, say)
    // instead of the paths above.
    std::shared_ptr<http::Handler> handler{};
  };
  explicit Upstream(rt::Runtime& runtime) : Upstream(runtime, Options{}) {}
  Upstream(rt::Runtime& runtime, Options options);
  ~Upstream();

  std::uint16_t port() const { return port_; }
  // Accepts connections (again) on the same port.
  void start();
  // Stops accepting and cuts every connection.
  void stop();
  // Cuts every connection but keeps accepting.
  void cut_connections();
  // The connections being served now, and accepted since the start.
  int connections() const;
  int accepted() const { return accepted_->load(); }
  // Turns every new connection away as the daemon does one it will not
  // serve (SETTINGS and a GOAWAY with `code` and `reason`), until admit().
  // `after_ack`: a session is begun (our SETTINGS and the acknowledgement
  // of the client's) and the GOAWAY follows a moment later, before any
  // request is answered.
  void refuse(std::uint32_t code, std::string reason, bool after_ack = false);
  void admit();

  // A link to this server over plain TCP, reporting to `events`.
  std::shared_ptr<TunnelLink> link(LinkOptions options = {});
  std::vector<LinkEvent::Kind> events() const;

  std::optional<Seen> last_request() const;
  // Body bytes the /bytes answers have produced so far, and how many of
  // those bodies are still alive.
  std::uint64_t produced() const { return produced_->load(); }
  int live_bodies() const { return live_->load(); }
  // Body bytes /echo and /hold have read.
  std::uint64_t consumed() const { return consumed_->load(); }
  void release() { released_->store(true); }

 private:
  class Handler;
  Task<void> accept_loop(std::uint64_t generation);

  Task<void> serve(asio::ip::tcp::socket socket, platform::SocketHandle fd);

  rt::Runtime& runtime_;
  Options options_;
  std::vector<std::uint8_t> public_key_;
  std::optional<tunnel::noise::StaticKey> static_key_;
  std::shared_ptr<Handler> handler_;
  // The acceptor is started, waited on and closed from the test's thread
  // and the workers alike: only ever on this strand, since an Asio socket
  // is not safe to use from two threads at once.
  asio::strand<Executor> strand_;
  std::unique_ptr<asio::ip::tcp::acceptor> acceptor_;
  std::uint64_t generation_ = 0;  // counts start()s; on the strand
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  std::condition_variable all_served_;
  int serving_ = 0;  // connections whose serve() has not ended
  std::vector<platform::SocketHandle> connections_;
  // Shared with the links' listeners: a link that a failed test left open
  // goes on reporting after this object is gone.
  struct Events {
    std::mutex mutex;
    std::vector<LinkEvent::Kind> kinds;
  };
  std::shared_ptr<Events> events_ = std::make_shared<Events>();
  std::shared_ptr<std::atomic<std::uint64_t>> produced_, consumed_;
  std::shared_ptr<std::atomic<int>> live_;
  std::shared_ptr<std::atomic<int>> accepted_ = std::make_shared<std::atomic<int>>(0);
  struct Refusal {
    std::uint32_t code;
    std::string reason;
    bool after_ack;
  };
  std::optional<Refusal> refusal_;  // under mutex_
  std::shared_ptr<std::atomic<bool>> released_;
};

}  // namespace tarn::client::testing
