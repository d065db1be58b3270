// The connection server: listens on all IPv4 interfaces and gives every
// accepted connection a tunnel task (opening and Noise handshake) and then a
// connection task (HTTP/2 over the encrypted stream).
//
// Nobody has proved anything before the handshake ends, so what a
// connection may hold until then is bounded: a deadline, a number of
// unfinished handshakes, the size of a handshake message, and the log lines
// its failures may write.
#pragma once

#include "tarn/base/http.hpp"
#include "tarn/base/log_limiter.hpp"
#include "tarn/base/platform/tcp.hpp"
#include "tarn/base/result.hpp"
#include "tarn/base/runtime.hpp"
#include "tarn/base/rwlock.hpp"
#include "tarn/base/timer.hpp"
#include "tarn/daemon/paired_computers.hpp"
#include "tarn/tunnel/handshake.hpp"
#include "tarn/tunnel/noise/keys.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace tarn::daemon {

inline constexpr std::string_view kServerTarget = "tarn_server::server";

// From accept to a finished handshake. An honest client needs two round
// trips after connecting (milliseconds on a LAN, a second or two on a bad
// link); an idle connection is let go well before it could matter.
inline constexpr std::chrono::seconds kHandshakeDeadline{10};

// The largest handshake message read. Our clients' messages are 48 and 64
// bytes; this leaves room for an initiator that sends a payload, while an
// unproved connection can make us hold only this much for its message.
inline constexpr std::size_t kMaxHandshakeMessage = 1024;

// Unfinished handshakes held at once, at most. Each costs a descriptor and
// about 4 kB (its task, socket and timer, and a message of up to
// kMaxHandshakeMessage). The number follows the descriptor limit (a quarter
// of it, so established connections and the files they serve keep the
// rest) within these bounds.
inline constexpr std::size_t kMinPendingHandshakes = 16;
inline constexpr std::size_t kMaxPendingHandshakes = 1024;
std::size_t pending_handshakes_for(std::uint64_t descriptor_limit);

// First handshake messages that fail (junk, or a key that is not ours) per
// source address and window. Each costs the responder one X25519 before
// its tag shows it is junk; once an address has sent this many within the
// window, its further connections are closed before their first message
// is read. A client that proves our key never counts, and one with a stale
// key fails every time anyway, retrying with growing waits: 10 in 10 s
// lets such a client be told a few times while holding a peer that sends
// junk to one X25519 a second. Addresses are followed up to
// kFailedHandshakeAddresses at once; beyond that the others share one
// budget, so the bookkeeping stays small.
inline constexpr std::size_t kFailedHandshakesPerWindow = 10;
inline constexpr std::chrono::seconds kFailedHandshakeWindow{10};
inline constexpr std::size_t kFailedHandshakeAddresses = 1024;

// Established tunnels held at once. An idle tunnel costs about 70 kB (its
// HTTP/2 session and encrypted stream's buffers) and a descriptor; a
// household's computers hold one each, and a gateway that reconnects may
// leave one more behind until keep-alive notices it gone. 64 of them cost
// about 4.5 MB and, with 64 unfinished handshakes and 64 files of streams,
// stay within a 256-descriptor limit. A new tunnel beyond the cap is told
// so (an HTTP/2 GOAWAY saying why) and closed.
inline constexpr std::size_t kMaxTunnels = 64;
// At the cap, a tunnel makes way for a new one once it has started no
// request and moved no byte of a body for this long: PINGs and SETTINGS
// keep a tunnel alive but are no work, so a peer that only pings its
// tunnels cannot keep the places. 30 s lets a computer that is merely
// between requests keep its tunnel while places are short, and its gateway
// reconnects by itself if it was closed.
inline constexpr std::chrono::seconds kTunnelIdleEvictable{30};
// A tunnel that has not started its first request is given this long for
// it before it may make way: a computer's gateway asks for something right
// after its handshake, while a tunnel opened to hold a place never asks.
inline constexpr std::chrono::seconds kTunnelFirstRequest{2};
// The tunnels one computer (its key, or its address while the door is
// open) holds before its own make way at the cap, whatever they do. A
// computer's gateway holds one tunnel (two while it replaces a lost one),
// and each `tarn` command a short one; 16 is far above that, and leaves
// three quarters of the places to the others. Below the cap a computer may
// hold more: nobody is kept out by them then.
inline constexpr std::size_t kComputerTunnels = 16;

// The pauses after a failed accept: the first, doubled up to the longest.
// Short enough that a client waiting in the backlog gets in soon after a
// descriptor is free again; long enough not to spin while none is.
inline constexpr std::chrono::milliseconds kAcceptPauseFirst{10};
inline constexpr std::chrono::milliseconds kAcceptPauseMost{500};

struct ServerLimits {
  rt::Duration handshake_deadline = kHandshakeDeadline;
  tunnel::HandshakeLimits handshake{kMaxHandshakeMessage};
  std::size_t max_pending_handshakes = kMaxPendingHandshakes;
  // Set on every established connection: a computer that vanished is
  // noticed within about 30 seconds, whether the connection was idle or
  // had data in flight.
  platform::TcpLiveness liveness{};
  // "encrypted tunnel errored" and "encrypted connection errored" lines,
  // per peer address.
  LogLimiter::Limits failure_log{};
  rt::Duration accept_pause_first = kAcceptPauseFirst;
  rt::Duration accept_pause_most = kAcceptPauseMost;
  // Failed first handshake messages per source address (burst) and window.
  LogLimiter::Limits failed_handshakes{kFailedHandshakesPerWindow, kFailedHandshakeWindow,
                                       kFailedHandshakeAddresses};
  std::size_t max_tunnels = kMaxTunnels;
  rt::Duration tunnel_idle_evictable = kTunnelIdleEvictable;
  rt::Duration tunnel_first_request = kTunnelFirstRequest;
  std::size_t computer_tunnels = kComputerTunnels;
};

// The handshakes under way, oldest first. When all slots are taken, a new
// connection takes the slot of the oldest handshake that has not proved
// anything yet from the source address that holds the most such slots,
// which is closed: an attacker holding many half-open connections then
// only pushes its own oldest ones out (all of them its own when it
// connects from an address of its own), while a real client, whose first
// message arrives right behind its opening, soon proves it knows our
// public key and from then on cannot be pushed out by connections that do
// not (only the deadline ends it). Refusing the newest instead would lock
// every client out for as long as the attacker keeps its connections open.
// When every slot holds a proved handshake (an attacker with our public
// key), the oldest of those makes way.
class HandshakeSlots {
 public:
  struct Slot {
    Executor strand;
    // Ends the handshake; set and run on its strand, at most once.
    std::function<void()> close;
    // Set on the strand when the handshake is over; a close that arrives
    // later does nothing.
    bool done = false;
    std::atomic<bool> evicted{false};
    // Guarded by the slots' mutex.
    bool listed = false;
    bool proved = false;
    std::string source;
    std::list<std::shared_ptr<Slot>>::iterator position;
  };

  explicit HandshakeSlots(std::size_t capacity) : capacity_(capacity) {}

  // Takes a slot for a handshake from `source` (its address) that runs on
  // `strand`, evicting one first when none is free. `close` may be set
  // later, on the strand; whoever sets it then looks at `evicted`, since an
  // eviction that came first found nothing to call.
  std::shared_ptr<Slot> take(Executor strand, std::function<void()> close, std::string source = {});
  // The handshake's initiator has shown it knows our public key.
  void prove(Slot& slot);
  // The handshake is over (called on its strand). True when it had been
  // evicted.
  bool give_back(Slot& slot);
  // Closes the oldest unfinished handshake that has proved nothing of the
  // source holding the most of those, or else the oldest one, to free its
  // descriptor; false when there is none.
  bool evict_oldest();

  std::size_t in_use() const;
  std::uint64_t evictions() const { return evictions_.load(); }

 private:
  bool evict_locked();
  void evict_locked(std::list<std::shared_ptr<Slot>>::iterator which,
                    std::list<std::shared_ptr<Slot>>& from);

  void count_unproved_locked(const std::string& source, int change);

  std::size_t capacity_;
  mutable std::mutex mutex_;
  std::list<std::shared_ptr<Slot>> unproved_;
  // The unproved slots each source holds; sources holding none are not in
  // it, so it is never longer than the capacity.
  std::unordered_map<std::string, std::size_t> unproved_by_source_;
  std::list<std::shared_ptr<Slot>> proved_;
  std::atomic<std::uint64_t> evictions_{0};
};

// The established tunnels, up to a capacity. A place is taken when a
// handshake has finished and given back before the tunnel's socket is
// closed; meanwhile the tunnel notes when it last did work: started a
// request, or moved bytes of a body. When all places are taken, one makes
// way, its socket shut down (which ends it on its own strand):
// - when a computer holds more than its share, its tunnel that did work
//   least recently, whatever it does;
// - otherwise the tunnel that did work least recently, if it is idle: it
//   has done none for `idle_evictable`, or none at all in the
//   `first_request` it was given. Among equals, that of the computer
//   holding the most tunnels, then the oldest.
// When none may go, the new tunnel gets none.
class TunnelSlots {
 public:
  using Clock = std::chrono::steady_clock;
  struct Limits {
    std::size_t capacity = kMaxTunnels;
    std::size_t per_computer = kComputerTunnels;
    rt::Duration idle_evictable = kTunnelIdleEvictable;
    rt::Duration first_request = kTunnelFirstRequest;
  };
  struct Slot {
    int fd = -1;
    std::string computer;
    Clock::time_point established;
    // When it last did work; the epoch when it has done none.
    std::atomic<Clock::rep> last_work{0};
    // Guarded by the slots' mutex.
    bool listed = false;
    std::list<std::shared_ptr<Slot>>::iterator position;
    void worked(Clock::time_point now) {
      last_work.store(now.time_since_epoch().count(), std::memory_order_relaxed);
    }
  };

  explicit TunnelSlots(Limits limits) : limits_(limits) {}

  // A place for the tunnel of `computer` on socket `fd`, made by evicting
  // one when all are taken; null when none can be had.
  std::shared_ptr<Slot> take(int fd, std::string computer, Clock::time_point now);
  // Called before the tunnel's socket is closed.
  void give_back(Slot& slot);

  std::size_t in_use() const;
  // The places the tunnels of `computer` hold.
  std::size_t held_by(const std::string& computer) const;
  std::uint64_t evictions() const { return evictions_.load(); }

 private:
  using Position = std::list<std::shared_ptr<Slot>>::iterator;
  // The tunnel that makes way for a new one, or end().
  Position victim_locked(Clock::time_point now);

  const Limits limits_;
  mutable std::mutex mutex_;
  std::list<std::shared_ptr<Slot>> slots_;
  std::unordered_map<std::string, std::size_t> by_computer_;
  std::atomic<std::uint64_t> evictions_{0};
};

// Binds 0.0.0.0:`port` (`port` 0 picks a free one); "failed to bind port".
Result<asio::ip::tcp::acceptor> bind_listener(const Executor& ex, std::uint16_t port);

// Accepts connections on `acceptor` for ever; every request of every
// connection goes to `handler`. Returns only with "failed to build
// encryption", when no responder can be built from the keypair (which ends
// the daemon). A failed accept is tried again after a pause (when out of
// descriptors, after closing the oldest unfinished handshake), logged once
// per run of failures. Each connection is placed on the next of `workers`
// and stays there.
//
// After its handshake a tunnel is served only when `computers` admits its
// initiator's key (paired, being paired, or every key while none is);
// otherwise it gets, before any HTTP/2 session or tunnel place is made for
// it, the server's SETTINGS and a GOAWAY with
// tunnel_http2::NOT_PAIRED_ERROR_CODE and NOT_PAIRED_REASON, and is closed.
// That refusal counts as a failed handshake of its address and is logged
// with the key's fingerprint within the address's budget of lines.
Task<Result<void>> serve_connections(asio::ip::tcp::acceptor& acceptor, rt::Workers workers,
                                     RwLock<tunnel::noise::Keypair>& keypair,
                                     std::shared_ptr<PairedComputers> computers,
                                     std::shared_ptr<http::Handler> handler, ServerLimits limits);

// bind_listener, the "listening on port" line, then serve_connections.
Task<Result<void>> run_server(std::uint16_t port, rt::Workers workers,
                              RwLock<tunnel::noise::Keypair>& keypair,
                              std::shared_ptr<PairedComputers> computers,
                              std::shared_ptr<http::Handler> handler, ServerLimits limits);

}  // namespace tarn::daemon
