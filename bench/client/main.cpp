// tarn_bench_client: the daemon's direct path for bench/run. It speaks to a
// tarn_server through the tunnel and HTTP/2 without the gateway, the way a
// client built on the tunnel library would, and prints one JSON object per
// measurement on standard output.
//
//   tarn_bench_client --key PUBKEY [--host IP] [--port N] [options] COMMAND ...
//     get PATH                      GET PATH (--runs N times, one connection)
//     put PATH FILE                 PUT FILE to PATH (--runs N times)
//     rps PREFIX COUNT              GETs of PREFIX0 .. PREFIX<COUNT-1> on
//                                   --connections N for --seconds S
//     connect PATH                  new connection + GET PATH + close, in a
//                                   loop on --connections N for --seconds S
//     load SMALL BIG PUTDIR         --idle N connections, then --transfers N
//                                   of --bytes N each, as streams on
//                                   --tunnels N connections (see scenarios.hpp)
//     codec FILE                    the frame codec on the first --bytes N of
//                                   FILE at each LZ4 acceleration (no daemon)
//     info                          the build's LZ4 acceleration (no daemon)
//   --threads N: the client's I/O threads (default 1).
#include "scenarios.hpp"

#include "tarn/config/base64.hpp"
#include "tarn/config/port.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using namespace tarn;

constexpr const char* kUsage =
    "usage: tarn_bench_client --key PUBKEY [--host IP] [--port N] [--threads N] [--runs N]\n"
    "         [--connections N] [--seconds S] [--idle N] [--transfers N] [--tunnels N] [--bytes "
    "N]\n"
    "         get PATH | put PATH FILE | rps PREFIX COUNT | connect PATH |\n"
    "         load SMALL BIG PUTDIR | codec FILE | info\n";

Result<bench::Scenario> parse_options(std::vector<std::string>& args) {
  bench::Scenario s;
  std::string host = "127.0.0.1";
  unsigned port = config::kTunnelPort;
  std::optional<std::string> key;
  std::vector<std::string> rest;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (!a.starts_with("--")) {
      rest.push_back(a);
      continue;
    }
    if (i + 1 == args.size()) return Error::msg(a + " needs a value");
    const std::string& v = args[++i];
    try {
      if (a == "--key")
        key = v;
      else if (a == "--host")
        host = v;
      else if (a == "--port")
        port = std::stoul(v);
      else if (a == "--threads")
        s.threads = std::stoul(v);
      else if (a == "--runs")
        s.runs = std::stoi(v);
      else if (a == "--connections")
        s.connections = std::stoi(v);
      else if (a == "--seconds")
        s.seconds = std::stod(v);
      else if (a == "--idle")
        s.idle = std::stoi(v);
      else if (a == "--transfers")
        s.transfers = std::stoi(v);
      else if (a == "--tunnels")
        s.tunnels = std::stoi(v);
      else if (a == "--bytes")
        s.bytes = std::stoull(v);
      else
        return Error::msg("unknown option " + a);
    } catch (const std::exception&) {
      return Error::msg(fmt::format("{}: '{}' is not a number", a, v));
    }
  }
  if (key) {
    TARN_TRY(s.device.public_key, config::Base64::decode(*key));
  }
  boost::system::error_code ec;
  auto address = asio::ip::make_address(host, ec);
  if (ec) return Error::msg("'" + host + "' is not an IP address");
  s.device.endpoint = asio::ip::tcp::endpoint(address, static_cast<std::uint16_t>(port));
  args = std::move(rest);
  return s;
}

Result<void> run(std::vector<std::string> args) {
  TARN_TRY(auto s, parse_options(args));
  auto want = [&](std::size_t n) -> Result<void> {
    if (args.size() != n + 1) return Error::msg(kUsage);
    return ok();
  };
  if (args.empty()) return Error::msg(kUsage);
  const std::string& command = args[0];
  if (command == "get") {
    TARN_CHECK(want(1));
    return bench::run_get(s, args[1]);
  }
  if (command == "put") {
    TARN_CHECK(want(2));
    return bench::run_put(s, args[1], args[2]);
  }
  if (command == "rps") {
    TARN_CHECK(want(2));
    return bench::run_rps(s, args[1], std::atoi(args[2].c_str()));
  }
  if (command == "connect") {
    TARN_CHECK(want(1));
    return bench::run_connect(s, args[1]);
  }
  if (command == "codec") {
    TARN_CHECK(want(1));
    return bench::run_codec(s, args[1]);
  }
  if (command == "info") {
    TARN_CHECK(want(0));
    return bench::run_info(s);
  }
  if (command == "load") {
    TARN_CHECK(want(3));
    return bench::run_load(s, args[1], args[2], args[3]);
  }
  return Error::msg(kUsage);
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  auto outcome = run(std::vector<std::string>(argv + 1, argv + argc));
  if (!outcome) {
    std::fprintf(stderr, "tarn_bench_client: %s\n", outcome.error().report().c_str());
    return 1;
  }
  return 0;
}
