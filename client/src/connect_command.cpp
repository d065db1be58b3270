// tarn connect: the tunnel to the device and the local WebDAV gateway, until
// Ctrl-C.
#include "tarn/client/app.hpp"
#include "tarn/client/device_link.hpp"
#include "tarn/client/gateway.hpp"
#include "tarn/client/identity.hpp"
#include "tarn/client/service.hpp"
#include "tarn/client/tunnel_link.hpp"
#include "tarn/client/usb.hpp"
#include "tarn/tunnel/connect.hpp"
#include "tarn/tunnel_http2/tunnel_http2.hpp"

#include "os.hpp"
#include "tarn/base/platform/console.hpp"
#include "tarn/base/platform/files.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <csignal>

namespace tarn::client {

namespace {

using namespace std::chrono_literals;

// Waits between attempts to reach a device that was away at the start: the
// first, doubled after each failure up to the last. A phone that wakes up
// or comes back into range is found within seconds; one away for long costs
// an attempt every quarter of a minute or so (an attempt itself may take up
// to its 10 s connect limit).
constexpr auto kStartRetryFirst = 1s;
constexpr auto kStartRetryMax = 15s;
// How often the profile file is looked at for changes (pairing again
// writes a new key into it).
constexpr auto kProfileCheck = 2s;
// How often the status line of transfers is drawn: often enough to look
// alive, rarely enough to cost nothing next to the transfers.
constexpr auto kProgressTick = 250ms;
// A transfer of at least this much leaves a line when it ends.
constexpr std::uint64_t kSummaryBytes = 8u << 20;

std::string human_bytes(std::uint64_t n) {
  if (n < 1024) return fmt::format("{} B", n);
  if (n < 1024 * 1024) return fmt::format("{:.1f} KB", double(n) / 1024);
  if (n < 1024ull * 1024 * 1024) return fmt::format("{:.1f} MB", double(n) / (1024 * 1024));
  return fmt::format("{:.2f} GB", double(n) / (1024.0 * 1024 * 1024));
}

std::string endpoint_text(const asio::ip::tcp::endpoint& ep) {
  return ep.address().is_v6() ? fmt::format("[{}]:{}", ep.address().to_string(), ep.port())
                              : fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

std::string rate_text(double bytes_per_second) {
  return human_bytes(std::uint64_t(bytes_per_second)) + "/s";
}

// What the link reports, as lines for the person watching.
TunnelLink::Listener link_listener(Console& console, const Profile& profile, bool usb) {
  struct State {
    std::string last_failure;
    std::chrono::steady_clock::time_point last_shown;
  };
  auto state = std::make_shared<State>();
  return [&console, profile, state, usb](const LinkEvent& e) {
    switch (e.kind) {
      case LinkEvent::Kind::Connected:
        if (e.again) {
          console.note(fmt::format("[{}] {}", clock_now(),
                                   console.green(fmt::format("Reconnected to {}.", profile.name))));
        }
        state->last_failure.clear();
        break;
      case LinkEvent::Kind::Lost:
        console.note(fmt::format(
            "[{}] {} ({}). Reconnecting…", clock_now(),
            console.yellow(is_silence(*e.error)
                               ? fmt::format("{} stopped answering", profile.name)
                               : fmt::format("Lost the connection to {}", profile.name)),
            e.error->to_string()));
        break;
      case LinkEvent::Kind::RetryFailed: {
        // Every few seconds a new attempt fails; say so when the reason
        // changes and otherwise once a minute.
        auto text = e.error ? explain_tunnel_error(*e.error, profile, usb).to_string()
                            : std::string();
        auto now = std::chrono::steady_clock::now();
        if (text == state->last_failure && now - state->last_shown < 60s) break;
        std::string hint = e.error ? tunnel_error_hint(*e.error, profile, usb) : std::string();
        std::error_code failure = e.error ? e.error->outer_code() : std::error_code();
        bool key = failure == tunnel::TunnelErrc::opening_refused ||
                   failure == tunnel::TunnelErrc::handshake_failed ||
                   (e.error && refusal_of(*e.error) == DeviceRefusal::not_paired);
        console.note(fmt::format("[{}] Still no connection: {}; trying again every {} s.{}{}",
                                 clock_now(), text,
                                 std::chrono::ceil<std::chrono::seconds>(e.retry_in).count(),
                                 key ? "\n" : "", key ? hint : ""));
        state->last_failure = std::move(text);
        state->last_shown = now;
        break;
      }
    }
  };
}

std::function<void(const AccessRecord&)> access_log(Console& console) {
  return [&console](const AccessRecord& r) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(r.elapsed).count();
    console.note(fmt::format("[{}] {} {} -> {}{} ({}, {} ms)", clock_now(), r.method, r.target,
                             r.status, r.upstream_failed ? " (from tarn)" : "",
                             human_bytes(r.body_bytes), ms));
  };
}

void show_addresses(Console& console, const Profile& profile, const asio::ip::tcp::endpoint& bound,
                    const std::string& url) {
  std::string out = fmt::format("\nServing {} at {}\n\n", profile.name,
                                console.out_colors() ? "\x1b[1m" + url + "\x1b[0m" : url);
  out += connect_hints(url, profile);
  out += "\nPress Ctrl-C to stop.";
  console.out(out);
  if (!bound.address().is_loopback()) {
    console.note(console.yellow(fmt::format(
        "Warning: listening on {}: anyone who can reach this computer can read and change the "
        "device's files here; the gateway asks for no password.",
        endpoint_text(bound))));
  }
}

// Whether waiting may help: the device was not there, went silent after
// the handshake, or has all its places taken. A refused tunnel, a failed
// handshake (a changed key) or a computer the device does not accept stays
// as it is until someone acts.
bool worth_waiting(const Error& error) {
  return error.outer_code() == tunnel::TunnelErrc::connect_failed ||
         refusal_of(error) == DeviceRefusal::busy ||
         (error.kind() == ErrorKind::TimedOut && refusal_of(error) == DeviceRefusal::none);
}

int exit_status_for(int signal) { return signal == SIGTERM ? kExitTerminated : kExitInterrupted; }

// The first connection. A device that is not there is waited for (unless
// --no-wait), with growing waits between attempts.
Task<Result<void>> first_connection(TunnelLink& link, const ConnectCommand& command,
                                    Console& console, const Profile& profile,
                                    const std::string& where,
                                    const std::function<void(std::string)>& publish) {
  auto opened = co_await link.open();
  if (opened || command.no_wait || !worth_waiting(opened.error())) co_return opened;
  publish("waiting");
  console.end_status(false);
  console.note(fmt::format(
      "[{}] {} ({}) {} ({}). Waiting for it; Ctrl-C to stop.", clock_now(), profile.name, where,
      refusal_of(opened.error()) == DeviceRefusal::busy ? "is busy" : "cannot be reached",
      opened.error().to_string()));
  // Waiting for a multiplexer that is not there brings nothing by itself.
  if (command.usb && usb_multiplexer_problem()) console.note(usb_multiplexer_hint());
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto delay = std::chrono::duration_cast<std::chrono::milliseconds>(kStartRetryFirst);
  for (;;) {
    if (console.err_is_terminal()) {
      console.status(fmt::format("Waiting for {}… next try in {} s", profile.name,
                                 std::chrono::ceil<std::chrono::seconds>(delay).count()));
    }
    timer.expires_after(delay);
    (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (console.err_is_terminal())
      console.status(fmt::format("Waiting for {}… trying now", profile.name));
    opened = co_await link.open();
    if (opened || !worth_waiting(opened.error())) co_return opened;
    delay = std::min(delay * 2,
                     std::chrono::duration_cast<std::chrono::milliseconds>(kStartRetryMax));
  }
}

// The status line of the transfers in flight, cut to `width` columns.
class ProgressLine {
 public:
  explicit ProgressLine(std::shared_ptr<Transfers> transfers) : transfers_(std::move(transfers)) {}

  // The line to show now (empty: nothing in flight), and the summaries of
  // the large transfers that ended since the last call.
  std::string line(std::size_t width) {
    auto now = std::chrono::steady_clock::now();
    auto live = transfers_->in_flight();
    std::map<std::uint64_t, Rate> next;
    std::string text;
    double total = 0;
    for (const auto& [id, e] : live) {
      auto prev = rates_.find(id);
      Rate r{e.done, now, 0};
      if (prev != rates_.end()) {
        double dt = std::chrono::duration<double>(now - prev->second.at).count();
        double instant = dt > 0 ? double(e.done - prev->second.done) / dt : 0;
        // Smoothed over about a second of ticks, so the figure can be read.
        r.rate = prev->second.rate == 0 ? instant : 0.7 * prev->second.rate + 0.3 * instant;
      } else {
        double age = std::chrono::duration<double>(now - e.start).count();
        r.rate = age > 0 ? double(e.done) / age : 0;
      }
      next.emplace(id, r);
      total += r.rate;
      if (!text.empty()) text += " · ";
      text += fmt::format("{} {} {}{} {}", e.upload ? "↑" : "↓", e.name, human_bytes(e.done),
                          e.total ? "/" + human_bytes(*e.total) : "", rate_text(r.rate));
    }
    rates_ = std::move(next);
    if (text.empty()) return text;
    if (live.size() > 1) text += fmt::format(" · {} transfers, {}", live.size(), rate_text(total));
    return cut(text, width);
  }

  std::vector<std::string> summaries() {
    std::vector<std::string> out;
    for (const auto& e : transfers_->take_finished()) {
      if (e.done < kSummaryBytes) continue;
      double secs =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - e.start).count();
      out.push_back(fmt::format("[{}] {} {} {} in {:.1f} s ({}){}", clock_now(),
                                e.upload ? "↑" : "↓", e.name, human_bytes(e.done), secs,
                                rate_text(secs > 0 ? double(e.done) / secs : 0),
                                e.complete ? "" : ", broken off"));
    }
    return out;
  }

  // The first `width` characters of `text` (UTF-8), with "…" when cut.
  static std::string cut(const std::string& text, std::size_t width) {
    std::size_t chars = 0, i = 0;
    while (i < text.size()) {
      if (chars + 1 >= width) return text.substr(0, i) + "…";
      unsigned char c = static_cast<unsigned char>(text[i]);
      i += c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
      ++chars;
    }
    return text;
  }

 private:
  struct Rate {
    std::uint64_t done;
    std::chrono::steady_clock::time_point at;
    double rate;
  };
  std::shared_ptr<Transfers> transfers_;
  std::map<std::uint64_t, Rate> rates_;
};

std::size_t terminal_width() {
  return std::size_t(platform::terminal_columns(stderr).value_or(80));
}

Task<void> show_progress(Console& console, std::shared_ptr<Transfers> transfers) {
  ProgressLine progress(std::move(transfers));
  asio::steady_timer timer(co_await asio::this_coro::executor);
  bool shown = false;
  for (;;) {
    timer.expires_after(kProgressTick);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    for (const auto& s : progress.summaries()) console.note(s);
    auto line = progress.line(terminal_width());
    if (!line.empty()) {
      console.status(line);
      shown = true;
    } else if (shown) {
      console.end_status(false);
      shown = false;
    }
  }
  if (shown) console.end_status(false);
}

// Notices changes of the profile file (pairing again writes the device's
// new key there) and hands them to the connector.
Task<void> watch_profile(Console& console, const ProfileStore& store,
                         std::shared_ptr<DeviceReach> reach) {
  auto name = reach->get().name;
  auto path = store.path_of(name);
  auto stamp = [&] { return platform::file_stamp(path); };
  auto last = stamp();
  asio::steady_timer timer(co_await asio::this_coro::executor);
  bool said_missing = false;
  for (;;) {
    timer.expires_after(kProfileCheck);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    auto now = stamp();
    if (now == last) continue;
    last = now;
    auto loaded = store.load(name);
    if (!loaded) {
      if (!said_missing) {
        console.note(fmt::format(
            "[{}] The profile of {} cannot be read any more ({}); going on with what it said.",
            clock_now(), name, loaded.error().to_string()));
      }
      said_missing = true;
      continue;
    }
    said_missing = false;
    auto old = reach->get();
    if (loaded->connection == old.connection) {
      reach->set(std::move(loaded).value());
      continue;
    }
    std::vector<std::string> what;
    if (loaded->connection.pubkey != old.connection.pubkey) what.push_back("a new key");
    if (loaded->connection.ip != old.connection.ip ||
        loaded->connection.port != old.connection.port) {
      what.push_back("a new address");
    }
    if (what.empty()) what.push_back("a new host name");
    console.note(fmt::format("[{}] The profile of {} changed ({}); the next connection uses it.",
                             clock_now(), name, fmt::join(what, ", ")));
    reach->set(std::move(loaded).value());
  }
}

struct Listening {
  std::vector<std::shared_ptr<Gateway>> gateways;
  std::string url;
};

// Whether `name` is a name of this computer's loopback (RFC 6761: localhost
// and the names below it), which needs no resolver and no hosts file.
bool is_localhost(std::string_view name) {
  if (name.ends_with('.')) name.remove_suffix(1);
  std::string lower(name);
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower == "localhost" || lower.ends_with(".localhost");
}

// Where the gateway listens: --listen's address; every address of its host
// name, IPv4 first; or loopback, 127.0.0.1 and ::1, at the profile's port.
Task<Result<std::vector<asio::ip::tcp::endpoint>>> listen_endpoints(const ConnectCommand& command,
                                                                    std::uint16_t port) {
  using asio::ip::tcp;
  using namespace asio::experimental::awaitable_operators;
  std::vector<tcp::endpoint> out;
  if (command.listen_given && !command.listen_name) {
    out.push_back(command.listen);
    co_return out;
  }
  std::uint16_t at = command.listen_given ? command.listen.port() : port;
  if (!command.listen_given || is_localhost(*command.listen_name)) {
    out.emplace_back(asio::ip::address_v4::loopback(), at);
    out.emplace_back(asio::ip::address_v6::loopback(), at);
    co_return out;
  }
  const std::string& name = *command.listen_name;
  auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  asio::steady_timer timer(ex, kResolveTimeout);
  // No AI_ADDRCONFIG (asio's default): it leaves out loopback addresses.
  auto outcome = co_await (resolver.async_resolve(name, "", tcp::resolver::flags(),
                                                  asio::as_tuple(asio::use_awaitable)) ||
                           timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (outcome.index() == 1) {
    co_return Error::custom(ErrorKind::TimedOut,
                            fmt::format("failed to resolve {}: no answer within {} s", name,
                                        std::chrono::seconds(kResolveTimeout).count()));
  }
  auto [ec, results] = std::get<0>(std::move(outcome));
  if (ec) co_return io_error(ec).context(fmt::format("failed to resolve {}", name));
  for (bool v4 : {true, false}) {
    for (const auto& r : results) {
      tcp::endpoint ep(r.endpoint().address(), at);
      if (ep.address().is_v4() == v4 && std::find(out.begin(), out.end(), ep) == out.end())
        out.push_back(ep);
    }
  }
  if (out.empty())
    co_return Error::custom(ErrorKind::NotFound,
                            fmt::format("failed to resolve {}: no address", name));
  co_return out;
}

// Starts a gateway on each of `endpoints`. One that cannot be had there (a
// system without IPv6 has no ::1) is done without while another one is
// served; a port another program holds is an error on any of them. With
// port 0 the others take the port the first one got.
Result<Listening> listen(const std::vector<asio::ip::tcp::endpoint>& endpoints, const Executor& ex,
                         std::shared_ptr<Upstream> upstream, const GatewayOptions& base) {
  Listening out;
  std::optional<Error> first_failure;
  for (const auto& endpoint : endpoints) {
    auto options = base;
    options.listen = endpoint;
    if (endpoint.port() == 0 && !out.gateways.empty()) {
      options.listen.port(out.gateways.front()->local_endpoint().port());
    }
    auto gateway = Gateway::start(ex, upstream, options);
    if (!gateway) {
      if (gateway.error().kind() == ErrorKind::AddrInUse) {
        for (auto& g : out.gateways) g->stop();
        return std::move(gateway).error();
      }
      if (!first_failure) first_failure = std::move(gateway).error();
      continue;
    }
    out.gateways.push_back(std::move(gateway).value());
  }
  if (out.gateways.empty()) return std::move(*first_failure);
  auto bound = out.gateways.front()->local_endpoint();
  // An address that covers every interface is reached here through loopback.
  std::string host = bound.address().is_unspecified() ? fmt::format("127.0.0.1:{}", bound.port())
                                                      : endpoint_text(bound);
  out.url = fmt::format("http://{}/", host);
  return out;
}

Task<int> serve(const ConnectCommand& command, Console& console, const ProfileStore& store,
                Profile profile, std::shared_ptr<const tunnel::noise::Keypair> computer,
                StateFile& state) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  // From here on Ctrl-C and SIGTERM end the gateway in order.
  asio::signal_set signals(ex, SIGINT, SIGTERM);

  auto reach = std::make_shared<DeviceReach>();
  reach->profile = profile;
  reach->address = command.address;
  reach->usb = command.usb;
  reach->udid = command.udid;
  reach->computer = std::move(computer);
  std::string where =
      command.usb
          ? std::string("USB")
          : endpoint_text({command.address.value_or(asio::ip::make_address(profile.connection.ip)),
                           profile.connection.port});
  std::string url;
  auto publish = [&state, &url](std::string what) { state.publish({0, std::move(what), url}); };

  LinkOptions options;
  options.http2 = tunnel_http2::computer_settings();
  auto listener = link_listener(console, profile, command.usb);
  auto link = TunnelLink::create(ex, device_connector(reach, console, store), options,
                                 [listener, &state, &url](const LinkEvent& e) {
                                   listener(e);
                                   if (e.kind == LinkEvent::Kind::Connected)
                                     state.publish({0, "connected", url});
                                   if (e.kind == LinkEvent::Kind::Lost)
                                     state.publish({0, "reconnecting", url});
                                   if (e.kind == LinkEvent::Kind::RetryFailed && e.error &&
                                       refusal_of(*e.error) == DeviceRefusal::not_paired) {
                                     state.publish({0, std::string(kStateNotPaired), url});
                                   }
                                 });

  GatewayOptions gateway_options;
  if (command.verbose) gateway_options.access_log = access_log(console);
  gateway_options.unreachable_hint = tunnel_hint(tunnel::TunnelErrc::connect_failed, profile,
                                                 command.usb);
  gateway_options.not_paired_hint = not_paired_hint(profile);
  gateway_options.key_changed_hint = tunnel_hint(tunnel::TunnelErrc::handshake_failed, profile,
                                                 command.usb);
  std::shared_ptr<Transfers> transfers;
  if (console.err_is_terminal())
    transfers = gateway_options.transfers = std::make_shared<Transfers>();
  auto endpoints = co_await listen_endpoints(command,
                                             profile.gateway_port.value_or(kFirstGatewayPort));
  auto listening = endpoints ? listen(*endpoints, ex, link, gateway_options)
                             : Result<Listening>(endpoints.error());
  if (!listening) {
    bool busy = listening.error().kind() == ErrorKind::AddrInUse;
    console.error(
        listening.error(),
        !busy ? ""
        : command.listen_given
            ? "Choose another port with --listen 127.0.0.1:PORT."
            : fmt::format("Another program uses the port of {}. Stop it, or serve this time on "
                          "another port with --listen 127.0.0.1:PORT.",
                          profile.name));
    co_await link->close();
    co_return kExitFailure;
  }
  url = listening->url;
  publish("connecting");

  console.status(fmt::format("Connecting to {} ({})…", profile.name, where));
  auto first = co_await (first_connection(*link, command, console, profile, where, publish) ||
                         signals.async_wait(asio::as_tuple(asio::use_awaitable)));
  auto stop = [&]() -> Task<void> {
    for (auto& g : listening->gateways) g->stop();
    co_await link->close();
  };
  if (first.index() == 1) {
    console.end_status(false);
    console.note("Stopped.");
    co_await stop();
    co_return exit_status_for(std::get<1>(std::get<1>(first)));
  }
  auto opened = std::get<0>(std::move(first));
  if (!opened) {
    console.end_status(false);
    console.error(explain_tunnel_error(opened.error(), profile, command.usb),
                  tunnel_error_hint(opened.error(), profile, command.usb));
    co_await stop();
    co_return kExitFailure;
  }
  console.end_status(false);
  console.note(fmt::format("Connected to {} ({}).", profile.name, where));
  show_addresses(console, profile, listening->gateways.front()->local_endpoint(), url);

  auto watched = [&]() -> Task<void> {
    if (transfers) {
      co_await (watch_profile(console, store, reach) || show_progress(console, transfers));
    } else {
      co_await watch_profile(console, store, reach);
    }
  };
  auto end = co_await (signals.async_wait(asio::as_tuple(asio::use_awaitable)) || watched());
  console.end_status(false);
  console.note("Stopping.");
  co_await stop();
  if (end.index() != 0) co_return kExitFailure;
  auto [ec, signal] = std::get<0>(end);
  co_return ec ? kExitFailure : exit_status_for(signal);
}

}  // namespace

int run_connect(const ConnectCommand& command, Console& console, const ProfileStore& store) {
  auto profile = choose_profile(command.name, console, store);
  if (!profile) return kExitFailure;
  auto state = StateFile::claim(gateway_state_dir(store.dir()), profile->name);
  if (!state) {
    console.error(state.error(), state.error().kind() == ErrorKind::AlreadyExists
                                     ? "Its address is in 'tarn status'."
                                     : "");
    return kExitFailure;
  }
  // Every tunnel is made with this computer's identity, which the device
  // knows it by once paired (made now when this is the first use).
  auto identity = load_or_create_identity(store.dir());
  if (!identity) {
    console.error(identity.error(), identity_hint(identity.error()));
    return kExitFailure;
  }
  auto computer = std::make_shared<const tunnel::noise::Keypair>(std::move(identity->keys));
  // The device's own port here, chosen once (4918 for the first device).
  if (!profile->gateway_port && !command.listen_given) {
    auto port = store.free_port(profile->name);
    if (port) {
      // Saved only when the profile on disk is still the one loaded.
      auto again = store.load(profile->name);
      profile->gateway_port = *port;
      if (again && again->connection == profile->connection && !again->gateway_port)
        (void)store.save(*profile);
    }
  }
  // One worker: the HTTP/2 connection (with the tunnel's cryptography) runs
  // on one strand anyway, and handing every chunk between that strand and
  // the client connections' on another thread cost more than it overlapped
  // (with two workers the gateway spent about 30% more CPU per byte and per
  // request on a 2-core machine, and moved less).
  rt::Runtime runtime(1, 2);
  return runtime.block_on([](const ConnectCommand& command, Console& console,
                             const ProfileStore& store, Profile profile,
                             std::shared_ptr<const tunnel::noise::Keypair> computer,
                             StateFile& state, Executor ex) -> Task<int> {
    co_return co_await asio::co_spawn(
        ex, serve(command, console, store, std::move(profile), std::move(computer), state),
        asio::use_awaitable);
  }(command, console, store, *profile, std::move(computer), *state, runtime.executor()));
}

}  // namespace tarn::client
