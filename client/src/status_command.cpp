// tarn status: each device, its service, its URL, whether it is connected
// and whether it accepts this computer; and this computer's key.
#include "tarn/base/timer.hpp"
#include "tarn/client/app.hpp"
#include "tarn/client/identity.hpp"
#include "tarn/client/service.hpp"
#include "tarn/client/tunnel_link.hpp"
#include "tarn/tunnel/tunnel_error.hpp"

#include <boost/asio/ip/address.hpp>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdlib>
#include <memory>

namespace tarn::client {

namespace {

using namespace std::chrono_literals;

// How long `tarn status` asks a device that no `tarn connect` is connected
// to whether it accepts this computer: a device on the local network
// answers within milliseconds; one that is away should not keep the
// command waiting for long. Every device is asked at once.
constexpr auto kStatusProbeTimeout = 3s;

// What the probe's outcome says about the device and this computer.
std::string acceptance(const Result<void>& probed) {
  if (probed) return "yes";
  const auto& error = probed.error();
  switch (refusal_of(error)) {
    case DeviceRefusal::not_paired: return "no: not paired";
    case DeviceRefusal::busy: return "unknown: busy";
    case DeviceRefusal::other: return "unknown: turned away";
    case DeviceRefusal::none: break;
  }
  auto code = error.outer_code();
  if (code == tunnel::TunnelErrc::opening_refused || code == tunnel::TunnelErrc::handshake_failed) {
    return "unknown: its key changed?";
  }
  if (code == tunnel::TunnelErrc::connect_failed) return "unknown: not reachable";
  return "unknown: no answer";
}

struct Row {
  std::string name, service, url, device, accepted;
  // For --json: the same with nothing left out.
  std::optional<ServiceState> service_state;
  std::optional<GatewayState> gateway;
  std::string error;
};

}  // namespace

int run_status(const StatusCommand& command, Console& console, const ProfileStore& store) {
  auto all = store.list();
  if (!all) {
    console.error(all.error());
    return kExitFailure;
  }
  auto identity = read_identity(store.dir());
  if (!identity) {
    console.error(identity.error(), identity_hint(identity.error()));
  } else if (command.json) {
    // Said with the devices below.
  } else if (!*identity) {
    console.out("This computer's key: none yet (the first 'tarn pair' or 'tarn connect' makes it)");
  } else {
    console.out(fmt::format("This computer's key: {}  ({})", (*identity)->fingerprint(),
                            (*identity)->path.string()));
  }
  if (all->empty() && !command.json) {
    console.note("No device is paired yet. Pair one with: tarn pair");
    return kExitOk;
  }
  auto services = system_services();
  auto run_dir = gateway_state_dir(store.dir());
  std::shared_ptr<const tunnel::noise::Keypair> computer;
  if (identity && *identity)
    computer = std::make_shared<const tunnel::noise::Keypair>((*identity)->keys);

  std::vector<Row> rows;
  // The devices to ask, by row: those no running gateway tells about.
  std::vector<std::pair<std::size_t, asio::ip::tcp::endpoint>> probes;
  std::vector<std::vector<std::uint8_t>> device_keys;
  for (const auto& p : *all) {
    Row row;
    row.name = p.name;
    row.service = "-";
    if (services) {
      auto s = (*services)->state(p.name);
      row.service = !s.installed ? "not installed" : s.state.empty() ? "installed" : s.state;
      row.service_state = s;
    }
    auto gateway = read_gateway_state(run_dir, p.name);
    row.gateway = gateway;
    row.url = gateway && !gateway->url.empty() ? gateway->url
              : p.gateway_port ? fmt::format("http://127.0.0.1:{}/", *p.gateway_port)
                               : "-";
    row.device = !gateway                 ? "not connected (no tarn connect running)"
                 : gateway->state.empty() ? "starting"
                                          : gateway->state;
    row.accepted = "-";
    if (!p.connection) {
      row.device = "unusable profile: " + p.connection.error().to_string();
      row.error = p.connection.error().to_string();
    } else if (gateway && gateway->state == "connected") {
      row.accepted = "yes";
    } else if (gateway && gateway->state == kStateNotPaired) {
      row.accepted = "no: not paired";
    } else if (!computer) {
      row.accepted = "no: this computer has no key yet";
    } else if (!gateway) {
      boost::system::error_code ec;
      auto ip = asio::ip::make_address(p.connection->ip, ec);
      if (!ec) {
        probes.emplace_back(rows.size(), asio::ip::tcp::endpoint(ip, p.connection->port));
        device_keys.push_back(public_key_of(*p.connection));
      }
    }
    rows.push_back(std::move(row));
  }

  if (!probes.empty()) {
    rt::Runtime runtime(1, 1);
    std::vector<std::optional<Result<void>>> outcomes(probes.size());
    runtime.block_on([](Executor ex,
                        const std::vector<std::pair<std::size_t, asio::ip::tcp::endpoint>>& probes,
                        const std::vector<std::vector<std::uint8_t>>& keys,
                        std::shared_ptr<const tunnel::noise::Keypair> computer,
                        std::vector<std::optional<Result<void>>>& outcomes) -> Task<void> {
      // The runtime's workers, not block_on's own context: every tunnel
      // of tarn runs there.
      auto left = std::make_shared<std::atomic<std::size_t>>(probes.size());
      for (std::size_t i = 0; i < probes.size(); ++i) {
        rt::spawn(ex,
                  [](asio::ip::tcp::endpoint endpoint, TunnelKeys keys,
                     std::optional<Result<void>>& out,
                     std::shared_ptr<std::atomic<std::size_t>> left) -> Task<void> {
                    auto probing = probe_tunnel(endpoint, std::move(keys), kStatusProbeTimeout);
                    out.emplace(co_await std::move(probing));
                    left->fetch_sub(1, std::memory_order_release);
                  }(probes[i].second, TunnelKeys{keys[i], computer}, outcomes[i], left));
      }
      // Every probe ends within its limit; a look now and then is enough.
      while (left->load(std::memory_order_acquire) > 0) co_await rt::sleep_for(20ms);
    }(runtime.executor(), probes, device_keys, computer, outcomes));
    for (std::size_t i = 0; i < probes.size(); ++i)
      rows[probes[i].first].accepted = acceptance(*outcomes[i]);
  }

  if (command.json) {
    using json = nlohmann::json;
    json devices = json::array();
    for (const auto& r : rows) {
      json d{{"name", r.name},
             {"url", r.url == "-" ? json(nullptr) : json(r.url)},
             {"accepts", r.accepted}};
      d["service"] = r.service_state ? json{{"installed", r.service_state->installed},
                                            {"state", r.service_state->state}}
                                     : json(nullptr);
      // What a running `tarn connect` says of its device; null when none runs.
      d["gateway"] = r.gateway
                         ? json{{"pid", r.gateway->pid},
                                {"state", r.gateway->state.empty() ? "starting" : r.gateway->state}}
                         : json(nullptr);
      if (!r.error.empty()) d["error"] = r.error;
      devices.push_back(std::move(d));
    }
    json key = identity && *identity ? json{{"fingerprint", (*identity)->fingerprint()},
                                            {"path", (*identity)->path.string()}}
                                     : json(nullptr);
    console.out(json{{"computer_key", key}, {"devices", devices}}.dump(
        2, ' ', false, json::error_handler_t::replace));
    return kExitOk;
  }
  std::size_t width = 4;
  for (const auto& r : rows) width = std::max(width, r.name.size());
  console.out(fmt::format("{:<{}}  {:<15}  {:<24}  {:<26}  {}", "NAME", width, "SERVICE", "URL",
                          "ACCEPTS THIS COMPUTER", "DEVICE"));
  for (const auto& r : rows) {
    console.out(fmt::format("{:<{}}  {:<15}  {:<24}  {:<26}  {}", r.name, width, r.service, r.url,
                            r.accepted, r.device));
  }
  return kExitOk;
}

}  // namespace tarn::client
