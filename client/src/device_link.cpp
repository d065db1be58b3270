#include "tarn/client/device_link.hpp"

#include "tarn/client/usb.hpp"
#include "tarn/tunnel/connect.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <ctime>

namespace tarn::client {

namespace {

// The device's name on the local network: its host name in the .local
// domain, which the system resolver asks mDNS about.
std::string local_name(std::string_view hostname) {
  if (hostname.ends_with(".local") || hostname.ends_with(".local.")) return std::string(hostname);
  return std::string(hostname) + ".local";
}

// The IPv4 addresses of `host` (the daemon listens on IPv4), or nothing
// within kResolveTimeout.
Task<std::vector<asio::ip::address>> resolve_v4(std::string host) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::resolver resolver(ex);
  asio::steady_timer timer(ex, kResolveTimeout);
  auto outcome = co_await (
      resolver.async_resolve(asio::ip::tcp::v4(), host, "", asio::as_tuple(asio::use_awaitable)) ||
      timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  std::vector<asio::ip::address> out;
  if (outcome.index() == 1) co_return out;
  auto [ec, results] = std::get<0>(std::move(outcome));
  if (ec) co_return out;
  for (const auto& r : results) {
    auto a = r.endpoint().address();
    if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  }
  co_return out;
}

}  // namespace

TunnelLink::Connector device_connector(std::shared_ptr<DeviceReach> reach, Console& console,
                                       const ProfileStore& store) {
  return [reach, &console, &store]() -> Task<Result<std::unique_ptr<http2::ByteStream>>> {
    return [](std::shared_ptr<DeviceReach> reach, Console& console,
              const ProfileStore& store) -> Task<Result<std::unique_ptr<http2::ByteStream>>> {
      auto profile = reach->get();
      TunnelKeys key{public_key_of(profile.connection), reach->computer};
      if (reach->usb) {
        auto udid = reach->udid;
        auto socket = co_await usb_connect(std::move(udid), profile.connection.port);
        if (!socket) co_return std::move(socket).error();
        co_return co_await tunnel_over(std::move(socket).value(), key);
      }
      auto stored = asio::ip::make_address(profile.connection.ip);
      auto address = reach->address.value_or(stored);
      // Named connectors, not temporaries of the co_await (g++ 12 destroys
      // those twice).
      auto direct = tunnel_connector({address, profile.connection.port}, key);
      auto first = co_await direct();
      if (first || reach->address ||
          first.error().outer_code() != tunnel::TunnelErrc::connect_failed) {
        co_return first;
      }
      auto host = local_name(profile.connection.hostname);
      auto addresses = co_await resolve_v4(host);
      for (const auto& found : addresses) {
        if (found == address) continue;
        auto there = tunnel_connector({found, profile.connection.port}, key);
        auto moved = co_await there();
        if (!moved) continue;
        // The profile as it is on disk now (pairing again may have
        // changed it), with the new address.
        auto current = store.load(profile.name);
        Profile updated = current ? std::move(current).value() : profile;
        if (updated.connection.pubkey == profile.connection.pubkey) {
          updated.connection.ip = found.to_string();
          reach->set(updated);
          auto saved = store.save(updated);
          console.note(fmt::format("[{}] {} answered at {} (as {}), not at {}; {}.", clock_now(),
                                   profile.name, found.to_string(), host, address.to_string(),
                                   saved ? "its profile now has the new address"
                                         : "its profile could not be updated: " +
                                               saved.error().to_string()));
        }
        co_return moved;
      }
      co_return first;
    }(reach, console, store);
  };
}

std::string reach_text(const DeviceReach& reach) {
  if (reach.usb) return "USB";
  auto profile = reach.get();
  auto ip = reach.address ? reach.address->to_string() : profile.connection.ip;
  return ip.find(':') != std::string::npos ? fmt::format("[{}]:{}", ip, profile.connection.port)
                                           : fmt::format("{}:{}", ip, profile.connection.port);
}

std::string clock_now() { return fmt::format("{:%H:%M:%S}", fmt::localtime(std::time(nullptr))); }

}  // namespace tarn::client
