#include "tarn/daemon/connection_server.hpp"

#include "tarn/base/log.hpp"
#include "tarn/base/panic.hpp"
#include "tarn/http2/byte_stream.hpp"
#include "tarn/http2/server.hpp"
#include "tarn/tunnel/encrypted_stream.hpp"
#include "tarn/tunnel/handshake.hpp"
#include "tarn/tunnel/noise_params.hpp"
#include "tarn/tunnel_http2/tunnel_http2.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>

#include <fmt/format.h>
#include <sys/socket.h>

#include <algorithm>

namespace tarn::daemon {

using tcp = asio::ip::tcp;

Result<tcp::acceptor> bind_listener(const Executor& ex, std::uint16_t port) {
  boost::system::error_code ec;
  auto address = asio::ip::make_address("0.0.0.0", ec);
  tcp::acceptor acceptor(ex);
  tcp::endpoint endpoint(address, port);
  if (!ec) acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return io_error(ec).context("failed to bind port");
  return acceptor;
}

namespace {

// What every connection's tasks share.
struct Shared {
  ServerLimits limits;
  std::shared_ptr<http::Handler> handler;
  HandshakeSlots slots;
  LogLimiter failures;
  // Failed first handshake messages per source address, counted as lines.
  LogLimiter failed_handshakes;
  TunnelSlots tunnels;
  // Refused tunnels being turned away.
  std::atomic<int> lingering{0};
  std::shared_ptr<PairedComputers> computers;

  Shared(ServerLimits l, std::shared_ptr<http::Handler> h, std::shared_ptr<PairedComputers> c)
      : limits(l),
        handler(std::move(h)),
        slots(l.max_pending_handshakes),
        failures(l.failure_log),
        failed_handshakes(l.failed_handshakes),
        tunnels({.capacity = l.max_tunnels,
                 .per_computer = l.computer_tunnels,
                 .idle_evictable = l.tunnel_idle_evictable,
                 .first_request = l.tunnel_first_request}),
        computers(std::move(c)) {}

  // The failure-logging wrapper's line, within the peer address's budget.
  void report_failure(const std::string& address, std::string context, Error error) {
    if (!admit_line(address)) return;
    TARN_ERROR(rt::kTaskTarget, "{}", std::move(error).context(std::move(context)).report());
  }

  // Whether a failure line of `address` may be logged now; says first how
  // many were held back before it.
  bool admit_line(const std::string& address) {
    auto admission = failures.admit(address, LogLimiter::Clock::now());
    if (!admission.log) return false;
    if (admission.held_back > 0) report_held_back(admission.key, admission.held_back);
    return true;
  }

  static void report_held_back(const std::string& key, std::uint64_t count) {
    TARN_WARN(rt::kTaskTarget, "{} more failures from {} were not logged", count, key);
  }
};

// Starts `task` detached; its failure is reported like the failure-logging
// wrapper's, within the budget of the peer's address.
void spawn_reported(const Executor& ex, Task<Result<void>> task, std::string context,
                    std::string address, std::shared_ptr<Shared> shared) {
  asio::co_spawn(ex, std::move(task),
                 [context = std::move(context), address = std::move(address),
                  shared = std::move(shared)](std::exception_ptr e, Result<void> result) {
                   if (e) {
                     handle_escaped_exception(e);
                     return;
                   }
                   if (!result) {
                     shared->report_failure(address, context, std::move(result).error());
                   }
                 });
}

// Reports the lines held back from peers that have stopped failing, once
// their window has passed, and forgets the addresses whose handshakes are
// past their window.
Task<void> sweep_failures(std::shared_ptr<Shared> shared) {
  for (;;) {
    co_await rt::sleep_for(shared->limits.failure_log.window);
    for (auto& held : shared->failures.sweep(LogLimiter::Clock::now())) {
      Shared::report_held_back(held.key, held.count);
    }
    (void)shared->failed_handshakes.sweep(LogLimiter::Clock::now());
  }
}

// The tunnel's byte stream, giving its tunnel slot back before the socket
// beneath closes.
class TrackedStream final : public http2::ByteStream {
 public:
  TrackedStream(std::unique_ptr<http2::ByteStream> inner, std::shared_ptr<Shared> shared,
                std::shared_ptr<TunnelSlots::Slot> slot, PairedComputers::Tunnel computer)
      : inner_(std::move(inner)),
        shared_(std::move(shared)),
        slot_(std::move(slot)),
        computer_(std::move(computer)) {}
  ~TrackedStream() override {
    // Both shut the socket down from elsewhere: they let go of it here,
    // before the members below close it.
    computer_ = {};
    shared_->tunnels.give_back(*slot_);
  }

  Task<Result<std::size_t>> read_some(std::span<std::uint8_t> buf) override {
    co_return co_await inner_->read_some(buf);
  }
  Task<Result<void>> write(std::span<const std::uint8_t> buf) override {
    co_return co_await inner_->write(buf);
  }
  Task<Result<void>> flush() override { co_return co_await inner_->flush(); }
  Task<Result<void>> shutdown() override { co_return co_await inner_->shutdown(); }
  void cancel() override { inner_->cancel(); }

 private:
  std::unique_ptr<http2::ByteStream> inner_;
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<TunnelSlots::Slot> slot_;
  PairedComputers::Tunnel computer_;
};

// A body that notes on its tunnel's slot each time bytes of it move.
class WorkedBody final : public http::Body {
 public:
  WorkedBody(std::unique_ptr<http::Body> inner, std::shared_ptr<TunnelSlots::Slot> slot)
      : inner_(std::move(inner)), slot_(std::move(slot)) {}
  Task<Result<std::size_t>> read(std::span<std::uint8_t> buf) override {
    auto n = co_await inner_->read(buf);
    if (n && *n > 0) slot_->worked(TunnelSlots::Clock::now());
    co_return n;
  }
  std::optional<std::uint64_t> length() const override { return inner_->length(); }

 private:
  std::unique_ptr<http::Body> inner_;
  std::shared_ptr<TunnelSlots::Slot> slot_;
};

// The handler of one tunnel: notes on its slot the work the tunnel does
// (each request it starts, the bytes of bodies it moves), which is what
// keeps a tunnel's place when places are short. PINGs and SETTINGS never
// reach it.
class WorkNoting final : public http::Handler {
 public:
  WorkNoting(std::shared_ptr<http::Handler> inner, std::shared_ptr<TunnelSlots::Slot> slot)
      : inner_(std::move(inner)), slot_(std::move(slot)) {}
  Task<http::Response> handle(http::Request request) override {
    slot_->worked(TunnelSlots::Clock::now());
    if (request.body) request.body = std::make_unique<WorkedBody>(std::move(request.body), slot_);
    auto response = co_await inner_->handle(std::move(request));
    if (response.body) {
      response.body = std::make_unique<WorkedBody>(std::move(response.body), slot_);
    }
    co_return response;
  }

 private:
  std::shared_ptr<http::Handler> inner_;
  std::shared_ptr<TunnelSlots::Slot> slot_;
};

// How long a refused tunnel is read from after its GOAWAY, so that the
// GOAWAY arrives rather than a reset: the client's preface and first
// requests are in within a round trip.
constexpr std::chrono::milliseconds kRefusalLinger{500};
// Refused tunnels lingering at once, at most; beyond it a refused tunnel is
// closed right after its GOAWAY. Each holds its encrypted stream's buffers
// (some tens of kB) while it lingers: a peer that opens tunnels by the
// thousand must not turn the refusals themselves into the cost.
constexpr int kMaxLingeringRefusals = 16;

// Who a tunnel's computer is, for its share of the places: its static key
// once computers are paired (a key proves who it is; an address may be
// shared by a household behind one router, or taken by anyone on the
// network), its address while the door is open to any key (then a key
// costs nothing to make anew, and only the address tells peers apart).
std::string computer_owner(const PairedComputers::Admission& admission,
                           std::span<const std::uint8_t> key, const std::string& address) {
  if (admission.verdict == PairedComputers::Admission::Verdict::OpenDoor) {
    return "address " + address;
  }
  return "key " + std::string(key.begin(), key.end());
}

// Turns a tunnel away with a GOAWAY of `code` saying `reason`, lingering
// for the peer's first bytes while few others do.
Task<void> refuse_tunnel(tunnel::EncryptedTcpStream stream, std::uint32_t code, std::string reason,
                         Shared& shared) {
  bool linger = shared.lingering.fetch_add(1) < kMaxLingeringRefusals;
  (void)co_await http2::refuse(tunnel_http2::byte_stream(std::move(stream)), code,
                               std::move(reason),
                               linger ? kRefusalLinger : std::chrono::milliseconds(0));
  shared.lingering.fetch_sub(1);
}

// HTTP/2 over the encrypted stream, until the peer goes; or, when every
// tunnel place is taken, a GOAWAY saying so. `computer` lists the tunnel
// under its computer's key; its tunnel place and its streams count toward
// the shares of `owner` (who the computer is, see computer_owner).
Task<Result<void>> connection_task(tcp::socket socket, std::string peer,
                                   tunnel::noise::TransportState transport,
                                   std::shared_ptr<Shared> shared,
                                   PairedComputers::Tunnel computer_param, std::string owner) {
  int fd = socket.native_handle();
  tunnel::EncryptedTcpStream stream(std::move(socket), std::move(transport));
  // Declared after the stream, so that it goes before the stream closes
  // the socket (the parameter itself would outlive it).
  auto computer = std::move(computer_param);
  auto slot = shared->tunnels.take(fd, owner, TunnelSlots::Clock::now());
  if (!slot) {
    TARN_DEBUG(kServerTarget, "{}: all {} tunnel places taken, refused", peer,
               shared->limits.max_tunnels);
    computer = {};
    co_await refuse_tunnel(std::move(stream), http2::kEnhanceYourCalm,
                           fmt::format("too many connections: all {} are in use",
                                       shared->limits.max_tunnels),
                           *shared);
    co_return ok();
  }
  auto handler = std::make_shared<WorkNoting>(shared->handler, slot);
  auto tracked = std::make_unique<TrackedStream>(tunnel_http2::byte_stream(std::move(stream)),
                                                 shared, std::move(slot), std::move(computer));
  auto served = co_await http2::serve(std::move(tracked), std::move(handler), std::move(peer),
                                      tunnel_http2::daemon_settings(), std::move(owner));
  if (!served) co_return std::move(served).error().context("connection errored");
  co_return ok();
}

// The opening and the handshake, on a strand of its own (its deadline and
// an eviction close the socket from there); a connection that passes both
// gets its connection task.
Task<Result<void>> tunnel_task(tcp::socket socket, tcp::endpoint endpoint,
                               std::shared_ptr<Shared> shared,
                               std::shared_ptr<HandshakeSlots::Slot> slot,
                               tunnel::noise::StaticKey key) {
  auto strand = co_await asio::this_coro::executor;
  std::string peer = tunnel::peer_text(endpoint);
  auto close = [&socket] {
    boost::system::error_code ignored;
    socket.close(ignored);
  };
  // An eviction posted to the strand from now on finds the close set; one
  // that came earlier is seen here.
  slot->close = close;
  if (slot->evicted) {
    shared->slots.give_back(*slot);
    co_return ok();
  }
  rt::Deadline deadline(strand, shared->limits.handshake_deadline, close);
  // Nothing more is set up for a connection until it sends something.
  boost::system::error_code ignored;
  co_await socket.async_wait(tcp::socket::wait_read,
                             asio::redirect_error(asio::use_awaitable, ignored));
  std::string address = endpoint.address().to_string();
  bool built = false, proved = false, over_rate = false;
  auto outcome = co_await tunnel::responder_handshake(
      socket, peer,
      [&]() -> Result<tunnel::noise::HandshakeState> {
        // Its opening passed and its first message is in: the first
        // cryptography comes next.
        if (shared->failed_handshakes.exhausted(address, LogLimiter::Clock::now())) {
          over_rate = true;
          return Error::msg("too many failed handshakes from this address");
        }
        built = true;
        return tunnel::build_responder(tunnel::noise_params(), key);
      },
      shared->limits.handshake, tunnel::system_clock_now,
      [&shared, &slot, &proved] {
        proved = true;
        shared->slots.prove(*slot);
      });
  deadline.cancel();
  bool evicted = shared->slots.give_back(*slot);
  // A first message that was read and worked on but proved nothing.
  if (!outcome && built && !proved && !deadline.expired() && !evicted) {
    (void)shared->failed_handshakes.admit(address, LogLimiter::Clock::now());
  }
  // Too slow, or made way for a newer connection: let go without a word,
  // as for an opening that was not accepted. Logging it would hand a peer
  // that opens connections and sends nothing a line per connection.
  if (!outcome && (deadline.expired() || evicted)) co_return ok();
  if (!outcome && over_rate) {
    const auto& budget = shared->limits.failed_handshakes;
    co_return Error::msg(fmt::format(
        "{} failed handshakes within {} s from {}; closed without processing its first message",
        budget.burst, std::chrono::duration_cast<std::chrono::seconds>(budget.window).count(),
        address));
  }
  TARN_CO_TRY(auto transport, std::move(outcome));
  if (!transport) co_return ok();  // opening not accepted: drop the socket quietly

  // Only paired computers get in. The pattern sends the initiator's static
  // key in its last message, so every finished handshake has one.
  const auto& initiator = transport->remote_static();
  if (!initiator) co_return Error::msg("the initiator sent no static key");
  auto admission = shared->computers->admit(*initiator, address, socket.native_handle(),
                                            PairingClock::now());
  if (!admission.served()) {
    // It cost what a failed handshake costs, and counts as one.
    (void)shared->failed_handshakes.admit(address, LogLimiter::Clock::now());
    if (shared->admit_line(address)) {
      TARN_WARN(kServerTarget, "refused computer {} from {}: {}", admission.fingerprint, peer,
                tunnel_http2::NOT_PAIRED_REASON);
    }
    // Named rather than temporaries of the co_await (GCC PR 100611).
    tunnel::EncryptedTcpStream stream(std::move(socket), std::move(*transport));
    std::string reason(tunnel_http2::NOT_PAIRED_REASON);
    co_await refuse_tunnel(std::move(stream), tunnel_http2::NOT_PAIRED_ERROR_CODE,
                           std::move(reason), *shared);
    co_return ok();
  }
  if (admission.verdict == PairedComputers::Admission::Verdict::Paired) {
    // Served whether or not the list reaches the disk: it is paired for
    // this run either way, and the owner reads why in the log.
    auto saved = co_await rt::blocking([&] { return shared->computers->save(); });
    TARN_INFO(kServerTarget, "paired computer {} by {} from {}", admission.fingerprint,
              config::pairing_kind_name(admission.how), address);
    if (!saved) TARN_ERROR(kServerTarget, "{}", saved.error().report());
  }

  // A failure here only means the peer is already gone, which the
  // connection finds out by itself.
  (void)tunnel_http2::set_liveness(socket, shared->limits.liveness);
  auto ex = socket.get_executor();
  std::string owner = computer_owner(admission, *initiator, address);
  spawn_reported(ex,
                 connection_task(std::move(socket), std::move(peer), std::move(*transport), shared,
                                 std::move(admission.tunnel), std::move(owner)),
                 "encrypted connection errored", std::move(address), shared);
  co_return ok();
}

// After a failed accept: logs the first failure of a run, closes the
// oldest unfinished handshake when descriptors ran out, and pauses. A
// peer that gave up before we took its connection is no failure at all.
Task<void> after_failed_accept(const boost::system::error_code& ec, rt::RetryPause& pause,
                               rt::Duration shortest, HandshakeSlots& slots) {
  auto kind = rt::classify_accept_failure(ec);
  if (kind == rt::AcceptFailure::Retry) co_return;
  if (pause.failures() == 0) {
    TARN_WARN(kServerTarget, "failed to accept a connection: {}; trying again",
              io_error(ec).message());
  }
  auto wait = pause.next();
  // The handshake's descriptor comes free as soon as its close has run on
  // its strand: try again after the shortest pause.
  if (kind == rt::AcceptFailure::Shortage && slots.evict_oldest()) wait = shortest;
  co_await rt::sleep_for(wait);
}

}  // namespace

Task<Result<void>> serve_connections(tcp::acceptor& acceptor, rt::Workers workers,
                                     RwLock<tunnel::noise::Keypair>& keypair,
                                     std::shared_ptr<PairedComputers> computers,
                                     std::shared_ptr<http::Handler> handler, ServerLimits limits) {
  auto shared = std::make_shared<Shared>(limits, std::move(handler), std::move(computers));
  rt::spawn(workers.next(), sweep_failures(shared));
  rt::RetryPause pause(limits.accept_pause_first, limits.accept_pause_most);
  // The static key, loaded once per keypair rather than once per
  // connection, and the keypair it was loaded from.
  std::optional<tunnel::noise::StaticKey> key;
  tunnel::noise::Keypair key_source;
  for (;;) {
    boost::system::error_code ec;
    // Each connection lives on one worker from its accept to its end: its
    // socket, its strand and the tasks of its requests.
    auto worker = workers.next();
    tcp::socket socket(worker);
    co_await acceptor.async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      co_await after_failed_accept(ec, pause, limits.accept_pause_first, shared->slots);
      continue;
    }
    if (pause.failures() > 0) {
      TARN_INFO(kServerTarget, "accepting connections again after {} failed attempts",
                pause.failures());
      pause.reset();
    }
    auto endpoint = socket.remote_endpoint(ec);
    if (ec) continue;  // the peer is already gone
    tunnel_http2::set_no_delay(socket);
    TARN_DEBUG(kServerTarget, "accepted connection from {}", tunnel::peer_text(endpoint));
    {
      // Held only while the key is checked: a key regeneration waits for
      // at most this moment, and connections accepted after it use the
      // new key.
      auto keys = co_await keypair.read();
      if (!key || keys->private_key != key_source.private_key) {
        auto loaded = tunnel::noise::StaticKey::from_private(keys->private_key);
        if (!loaded) co_return std::move(loaded).error().context("failed to build encryption");
        key.emplace(std::move(loaded).value());
        key_source = *keys;
      }
    }
    auto strand = rt::make_strand(worker);
    // Slots are taken here, in the order connections arrive, so "oldest"
    // means what it says.
    auto slot = shared->slots.take(strand, nullptr, endpoint.address().to_string());
    // The task's state is made on a worker: what this thread allocates per
    // connection stays small, so the few bytes that outlive a connection
    // here (the socket's registration with the reactor) do not pin whole
    // pages of freed handshake state after a burst.
    asio::post(strand, [socket = std::move(socket), endpoint, shared, slot = std::move(slot),
                        key = *key, strand]() mutable {
      std::string address = endpoint.address().to_string();
      spawn_reported(
          strand, tunnel_task(std::move(socket), endpoint, shared, std::move(slot), std::move(key)),
          "encrypted tunnel errored", std::move(address), shared);
    });
  }
}

Task<Result<void>> run_server(std::uint16_t port, rt::Workers workers,
                              RwLock<tunnel::noise::Keypair>& keypair,
                              std::shared_ptr<PairedComputers> computers,
                              std::shared_ptr<http::Handler> handler, ServerLimits limits) {
  auto ex = co_await asio::this_coro::executor;
  TARN_CO_TRY(auto acceptor, bind_listener(ex, port));
  TARN_INFO(kServerTarget, "listening on port {}", port);
  co_return co_await serve_connections(acceptor, std::move(workers), keypair, std::move(computers),
                                       std::move(handler), std::move(limits));
}

}  // namespace tarn::daemon
