// tarn connect: the tunnel to the device and the local WebDAV gateway, until
// Ctrl-C.
#include "tarn/client/app.hpp"
#include "tarn/client/gateway.hpp"
#include "tarn/client/tunnel_link.hpp"
#include "tarn/tunnel/connect.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/signal_set.hpp>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <csignal>
#include <ctime>

namespace tarn::client {

namespace {

using namespace std::chrono_literals;

std::string clock_now() {
  std::time_t t = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&t, &local);
  return fmt::format("{:%H:%M:%S}", local);
}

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

// What the link reports, as lines for the person watching.
TunnelLink::Listener link_listener(Console& console, const Profile& profile) {
  struct State {
    std::string last_failure;
    std::chrono::steady_clock::time_point last_shown;
  };
  auto state = std::make_shared<State>();
  return [&console, profile, state](const LinkEvent& e) {
    switch (e.kind) {
      case LinkEvent::Kind::Connected:
        if (e.again) {
          console.note(fmt::format("[{}] {}", clock_now(),
                                   console.green(fmt::format("Reconnected to {}.", profile.name))));
        }
        state->last_failure.clear();
        break;
      case LinkEvent::Kind::Lost:
        console.note(fmt::format("[{}] {} ({}). Reconnecting…", clock_now(),
                                 console.yellow(fmt::format("Lost the connection to {}", profile.name)),
                                 e.error->to_string()));
        break;
      case LinkEvent::Kind::RetryFailed: {
        // Every few seconds a new attempt fails; say so when the reason
        // changes and otherwise once a minute.
        auto text = e.error ? explain_tunnel_error(*e.error, profile).to_string() : std::string();
        auto now = std::chrono::steady_clock::now();
        if (text == state->last_failure && now - state->last_shown < 60s) break;
        std::string hint = e.error ? tunnel_error_hint(*e.error, profile) : std::string();
        std::string_view outer = e.error ? std::string_view(e.error->chain().front()) : "";
        bool key = outer == tunnel::OPENING_REFUSED || outer == tunnel::HANDSHAKE_FAILED;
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

void show_addresses(Console& console, const Profile& profile, const asio::ip::tcp::endpoint& bound) {
  // An address that covers every interface is reached here through loopback.
  std::string host = bound.address().is_unspecified() ? fmt::format("127.0.0.1:{}", bound.port())
                                                      : endpoint_text(bound);
  std::string url = fmt::format("http://{}/", host);
  std::string out = fmt::format("\nServing {} at {}\n\n", profile.name, console.out_colors() ? "\x1b[1m" + url + "\x1b[0m" : url);
  out += fmt::format("  Finder    Go > Connect to Server..., then {}\n", url);
  out += fmt::format("  Windows   net use T: {}\n", url);
  out += fmt::format("  davfs2    sudo mount -t davfs {} /mnt/{}\n", url, profile.name);
  out += fmt::format("  rclone    rclone lsd :webdav: --webdav-url {}\n", url);
  out += fmt::format("  browser   {}\n", url);
  out += "\nPress Ctrl-C to stop.";
  console.out(out);
  if (!bound.address().is_loopback()) {
    console.note(console.yellow(fmt::format(
        "Warning: listening on {}: anyone who can reach this computer can read and change the "
        "device's files here; the gateway asks for no password.",
        endpoint_text(bound))));
  }
}

Task<int> serve(const ConnectCommand& command, Console& console, const Profile& profile) {
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::endpoint device(asio::ip::make_address(profile.connection.ip), profile.connection.port);
  console.status(fmt::format("Connecting to {} ({})…", profile.name, endpoint_text(device)));
  LinkOptions options;
  options.http2 = tunnel_http2_settings();
  auto link = TunnelLink::create(ex, tunnel_connector(device, public_key_of(profile.connection)),
                                 options, link_listener(console, profile));
  auto opened = co_await link->open();
  if (!opened) {
    console.end_status(false);
    console.error(explain_tunnel_error(opened.error(), profile), tunnel_error_hint(opened.error(), profile));
    co_await link->close();
    co_return kExitFailure;
  }
  console.end_status(false);
  console.note(fmt::format("Connected to {} ({}).", profile.name, endpoint_text(device)));

  GatewayOptions gateway_options;
  gateway_options.listen = command.listen;
  if (command.verbose) gateway_options.access_log = access_log(console);
  gateway_options.unreachable_hint = tunnel_error_hint(Error::msg(std::string(tunnel::CONNECT_FAILED)), profile);
  auto gateway = Gateway::start(ex, link, gateway_options);
  if (!gateway && !command.listen_given && gateway.error().kind() == ErrorKind::AddrInUse) {
    gateway_options.listen.port(0);
    gateway = Gateway::start(ex, link, gateway_options);
    if (gateway) {
      console.note(fmt::format("Port {} is in use; using port {} instead.", command.listen.port(),
                               (*gateway)->local_endpoint().port()));
    }
  }
  if (!gateway) {
    console.error(gateway.error(), gateway.error().kind() == ErrorKind::AddrInUse
                                       ? "Choose another port with --listen 127.0.0.1:PORT."
                                       : "");
    co_await link->close();
    co_return kExitFailure;
  }
  show_addresses(console, profile, (*gateway)->local_endpoint());

  asio::signal_set signals(ex, SIGINT, SIGTERM);
  (void)co_await signals.async_wait(asio::as_tuple(asio::use_awaitable));
  console.note("Stopping.");
  (*gateway)->stop();
  co_await link->close();
  co_return kExitOk;
}

}  // namespace

int run_connect(const ConnectCommand& command, Console& console, const ProfileStore& store) {
  auto profile = choose_profile(command.name, console, store);
  if (!profile) return kExitFailure;
  // One worker: the HTTP/2 connection (with the tunnel's cryptography) runs
  // on one strand anyway, and handing every chunk between that strand and
  // the client connections' on another thread cost more than it overlapped
  // (with two workers the gateway spent about 30% more CPU per byte and per
  // request on a 2-core machine, and moved less).
  rt::Runtime runtime(1, 2);
  return runtime.block_on([](const ConnectCommand& command, Console& console, const Profile& profile,
                             Executor ex) -> Task<int> {
    co_return co_await asio::co_spawn(ex, serve(command, console, profile), asio::use_awaitable);
  }(command, console, *profile, runtime.executor()));
}

}  // namespace tarn::client
