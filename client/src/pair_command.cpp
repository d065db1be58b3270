// tarn pair: show the pairing code, wait for the device's answer, save the
// profile.
#include "tarn/base/platform/console.hpp"
#include "tarn/client/app.hpp"
#include "tarn/client/identity.hpp"
#include "tarn/client/pairing.hpp"
#include "tarn/client/qr.hpp"
#include "tarn/client/tunnel_link.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <csignal>

namespace tarn::client {

namespace {

using Clock = std::chrono::steady_clock;

// How long the tunnel that finishes a pairing may take: the device has just
// answered, so it is there; as long as one attempt of the gateway's.
constexpr std::chrono::milliseconds kPairProbeTimeout{10000};

// What the device needs to send its answer, and the same as text; the text is both drawn as the QR
// code and printed under it.
struct Offer {
  config::QrConnection connection;
  std::string text;
};

// The address the device should send its answer to.
Result<boost::asio::ip::address> answer_address(const PairCommand& command) {
  // This overload reports a malformed address by throwing, not through the Result, so the text has
  // to be valid by the time it gets here.
  if (command.address) return boost::asio::ip::make_address(*command.address);
  auto ip = config::get_local_ip();
  if (!ip) {
    return std::move(ip).error().context("cannot find this computer's network address");
  }
  return *ip;
}

// The heading, the code and the text under it, then the status line: 23
// lines and the status line fit a standard 80x24 terminal, so that nothing
// of the code scrolls away and the countdown redraws in place.
void show_offer(const Offer& offer, Console& console) {
  auto matrix = encode_qr(offer.text);
  std::string out;
  if (matrix) {
    out = "Scan this code with the tarn app, or give the app the text under it:\n";
    QrStyle style;
    style.ansi = console.out_colors();
    std::string qr = render_qr(*matrix, style);
    out += "  ";
    for (std::size_t i = 0; i < qr.size(); ++i) {
      out += qr[i];
      if (qr[i] == '\n' && i + 1 < qr.size()) out += "  ";
    }
  } else {
    console.error(matrix.error());
    out = "Give the tarn app on your device this pairing code:\n";
  }
  out += "  " + offer.text;
  console.out(out);
  if (!matrix || !console.out_is_terminal()) return;
  // A pane smaller than the drawing scrolls its top away, and a camera
  // then finds no code: say so where it stays in sight, under the text.
  std::size_t lines = 2, columns = 0, width = 0;  // and the status line
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (out[i] == '\n') {
      ++lines;
      width = 0;
    } else if (out[i] == '\x1b') {
      while (i + 1 < out.size() && !std::isalpha(static_cast<unsigned char>(out[i + 1])))
        ++i;  // colours
      ++i;
    } else if ((static_cast<unsigned char>(out[i]) & 0xC0) != 0x80) {
      columns = std::max(columns, ++width);
    }
  }
  auto rows = platform::terminal_lines(stdout);
  auto cols = platform::terminal_columns(stdout);
  if (!rows || !cols) return;
  if (*rows >= int(lines) && *cols >= int(columns)) return;
  console.note(
      console.yellow(fmt::format("This window ({}x{}) is too small for the whole code ({}x{}): "
                                 "enlarge it, or give the app the text above.",
                                 *cols, *rows, columns, lines)));
}

// Redraws the countdown. Away from a terminal it is printed only now and
// then, not every second.
auto countdown(Console& console) {
  return [&console, shown = false](Clock::duration left) mutable {
    auto seconds = std::chrono::ceil<std::chrono::seconds>(left).count();
    if (!console.err_is_terminal() && shown && seconds % 30 != 0) return;
    shown = true;
    console.status(
        fmt::format("Waiting for the device… {} left (Ctrl-C to cancel)", format_countdown(left)));
  };
}

Task<Result<config::ConnectionConfig>> wait_for_answer(asio::ip::udp::socket& socket,
                                                       const config::PairingCode& code,
                                                       Clock::duration timeout, Console& console,
                                                       bool& interrupted) {
  using namespace asio::experimental::awaitable_operators;
  asio::signal_set signals(socket.get_executor(), SIGINT, SIGTERM);
  auto outcome = co_await (await_pairing_reply(socket, code, timeout, countdown(console)) ||
                           signals.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (outcome.index() == 1) {
    interrupted = true;
    co_return Error::msg("pairing cancelled", ErrorKind::Interrupted);
  }
  co_return std::get<0>(std::move(outcome));
}

}  // namespace

int run_pair(const PairCommand& command, Console& console, const ProfileStore& store) {
  asio::io_context ctx;
  asio::ip::udp::socket socket(ctx);
  boost::system::error_code ec;
  socket.open(asio::ip::udp::v4(), ec);
  if (!ec) socket.bind({asio::ip::address_v4::any(), 0}, ec);
  if (ec) {
    console.error(io_error(ec).context("failed to open a UDP port for the device's answer"));
    return kExitFailure;
  }
  // The code commits to this computer's key: the device will take the
  // first tunnel made with it as the computer that showed the code.
  auto identity = load_or_create_identity(store.dir());
  if (!identity) {
    console.error(identity.error(), identity_hint(identity.error()));
    return kExitFailure;
  }
  auto code = fresh_pairing_code(identity->public_key());
  auto ip = answer_address(command);
  if (!code || !ip) {
    console.error(code ? ip.error() : code.error(),
                  code ? "Connect this computer to the device's network, or name the address the "
                         "device should use with --address IP."
                       : "");
    return kExitFailure;
  }
  Offer offer;
  offer.connection = {*ip, socket.local_endpoint().port(), *code};
  offer.text = pairing_code_text(offer.connection);
  show_offer(offer, console);

  bool interrupted = false;
  std::optional<Result<config::ConnectionConfig>> answer;
  asio::co_spawn(
      ctx,
      [&]() -> Task<void> {
        answer.emplace(
            co_await wait_for_answer(socket, *code, command.timeout, console, interrupted));
      },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  ctx.run();
  console.end_status(false);
  if (!*answer) {
    if (interrupted) {
      console.note("Pairing cancelled.");
      return kExitInterrupted;
    }
    bool timed_out = answer->error().kind() == ErrorKind::TimedOut;
    console.error(answer->error(),
                  timed_out ? fmt::format("Check that the device is on the same network as this "
                                          "computer ({}), then run 'tarn pair' again.",
                                          ip->to_string())
                            : "");
    return kExitFailure;
  }
  auto saved = save_device(std::move(*answer).value(), command.name, console, store);
  if (!saved) {
    console.error(saved.error());
    return kExitFailure;
  }
  const auto& profile = saved->profile;
  const auto& c = profile.connection;
  console.out(fmt::format("Paired with {} at {}:{}.", c.hostname, c.ip, c.port));
  console.out(fmt::format("  public key  {}", c.pubkey));
  console.out(fmt::format("{} the device profile '{}' ({}).", saved->replaced ? "Updated" : "Saved",
                          profile.name, store.path_of(profile.name).string()));
  // The device takes this computer's key from the first tunnel made with
  // it, and remembers the code only for a few minutes: one tunnel now
  // finishes the pairing, and shows that it worked.
  // On a runtime's workers, as every tunnel of tarn runs.
  rt::Runtime runtime(1, 1);
  std::optional<Result<void>> probed;
  probed.emplace(runtime.block_on(
      [](Executor ex, asio::ip::tcp::endpoint endpoint, TunnelKeys keys)
          -> Task<Result<void>> {
        // Named, not temporaries of the co_await (g++ 12 destroys those twice).
        auto probing = probe_tunnel(endpoint, std::move(keys), kPairProbeTimeout);
        auto there = rt::run_on(ex, std::move(probing));
        co_return co_await std::move(there);
      }(runtime.executor(), {asio::ip::make_address(c.ip), c.port},
          TunnelKeys{public_key_of(c),
                     std::make_shared<const tunnel::noise::Keypair>(identity->keys)})));
  if (!*probed && refusal_of(probed->error()) == DeviceRefusal::not_paired) {
    console.error(
        explain_tunnel_error(probed->error(), profile),
        "The device answered the code but does not accept the tunnel made with this computer's\n"
        "key. Pair again: tarn pair --name " +
            profile.name);
    return kExitFailure;
  }
  if (*probed) {
    console.out(fmt::format("{} accepts this computer (its key {}).", profile.name,
                            identity->fingerprint()));
  } else {
    console.note(
        fmt::format("Could not open a tunnel to {} just now ({}); connect within a few minutes to "
                    "finish pairing.",
                    profile.name, probed->error().to_string()));
  }
  console.out(fmt::format("Next: tarn connect {}", profile.name));
  return kExitOk;
}

}  // namespace tarn::client
