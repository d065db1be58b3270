// tarnctl: the companion app's voice on the command line. Sends one command
// to the daemon's control socket and prints the reply.
#include "tarn/base/fd.hpp"
#include "tarn/base/text.hpp"

#include <poll.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <string_view>

namespace {

using tarn::retry_on_eintr;
using tarn::UniqueFd;
using tarn::write_all;

constexpr const char* kDefaultSocket = "/tmp/local.tarn.daemon.sock";
// How long tarnctl waits for the whole reply. The daemon serves one client
// at a time and gives each 5 s to send and 5 s to read, so a healthy daemon
// answers well within this even behind a few others and a slow bundle scan;
// a daemon that is stopped or hung must not hang the app's script with it.
constexpr unsigned kDefaultTimeoutSeconds = 60;

void usage(FILE* out) {
  std::fprintf(out,
               "usage: tarnctl [--socket PATH] [--timeout SECONDS] COMMAND\n"
               "\n"
               "Commands:\n"
               "  reload-mounts     read mounts.json again\n"
               "  regenerate-keys   make a new keypair; prints the new public key\n"
               "  pubkey            print the daemon's public key\n"
               "  bundles           list app and app group container identifiers (JSON)\n"
               "  icloud-bundles    list iCloud container identifiers (JSON)\n"
               "  generate-config   print the connection configuration for a computer (TOML)\n"
               "  pair CODE         hand over a pairing code (TA42~...) shown by 'tarn pair'\n"
               "\n"
               "tarnctl waits at most --timeout seconds (default 60) for the reply.\n"
               "An empty reply means the daemon refused the command; its log\n"
               "(/var/mobile/Library/local.tarn.daemon/daemon.log) says why.\n");
}

}  // namespace

// Exit codes tell a calling script what happened: 0 for help or a printed reply, 1 for an empty
// reply, 2 for a bad command line or socket path, 3 when the daemon cannot be reached, does not
// answer in time, or a read or write fails.
int main(int argc, char** argv) {
  std::string socket_path = kDefaultSocket;
  int i = 1;
  if (i < argc && (std::string_view(argv[i]) == "-h" || std::string_view(argv[i]) == "--help")) {
    usage(stdout);
    return 0;
  }
  unsigned timeout_seconds = kDefaultTimeoutSeconds;
  // Options come in pairs before the command: with '--timeout 5 pubkey' i goes from 1 to 3. The i
  // + 1 < argc test keeps argv[i + 1] in range, so an option without a value leaves the loop and
  // is taken as the command.
  while (i + 1 < argc && argv[i][0] == '-' && argv[i][1] == '-') {
    std::string_view option = argv[i];
    if (option == "--socket") {
      socket_path = argv[i + 1];
    } else if (option == "--timeout") {
      auto seconds = tarn::parse_decimal<unsigned>(argv[i + 1]);
      // The upper bound also keeps the later poll() argument in range: 86400 s is 86,400,000 ms,
      // which fits an int.
      if (!seconds || *seconds == 0 || *seconds > 86400) {
        std::fprintf(stderr, "tarnctl: --timeout wants seconds from 1 to 86400, not '%s'\n", argv[i + 1]);
        return 2;
      }
      timeout_seconds = *seconds;
    } else {
      // An unknown option stays at argv[i] and is rejected below as an unknown command.
      break;
    }
    i += 2;
  }
  if (i >= argc) {
    usage(stderr);
    return 2;
  }
  static const std::set<std::string_view> kCommands = {
      "reload-mounts", "regenerate-keys", "pubkey", "bundles", "icloud-bundles", "generate-config"};
  std::string request;
  std::string_view command = argv[i];
  if (command == "pair") {
    if (i + 2 != argc) {
      std::fprintf(stderr, "tarnctl: pair takes exactly one pairing code\n");
      return 2;
    }
    request = argv[i + 1];
  } else if (kCommands.count(command) && i + 1 == argc) {
    request = std::string(command);
  } else {
    std::fprintf(stderr, "tarnctl: unknown command '%s'\n\n", argv[i]);
    usage(stderr);
    return 2;
  }

  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The >= leaves room for the NUL that the copy below takes along: with a 108-byte sun_path, the
  // longest path accepted has 107 characters.
  if (socket_path.size() >= sizeof addr.sun_path) {
    std::fprintf(stderr, "tarnctl: socket path too long: %s\n", socket_path.c_str());
    return 2;
  }
  std::memcpy(addr.sun_path, socket_path.c_str(), socket_path.size() + 1);
  if (!fd || ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::fprintf(stderr, "tarnctl: cannot reach the daemon at %s: %s (is tarn_server running?)\n",
                 socket_path.c_str(), std::strerror(errno));
    return 3;
  }
  // The NUL travels with the request, because the sending side stays open and gives no other sign
  // of the end.
  request.push_back('\0');
  if (auto sent = write_all(fd.get(), request); !sent) {
    std::fprintf(stderr, "tarnctl: sending the command failed: %s\n", sent.error().to_string().c_str());
    return 3;
  }
  std::string reply;
  char buf[4096];
  // One deadline covers all the reads, so a reply that trickles in cannot stretch the wait. It
  // starts once the request is sent.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
  for (;;) {
    // Rounding up matters near the end: 0.4 ms left becomes 1 ms, not a 0 that would count as a
    // timeout too soon.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd.get(), POLLIN, 0};
    // Once no time is left poll() is skipped, as a negative timeout would make it wait without
    // limit; the 0 used instead takes the same path as a poll that timed out.
    int ready = left.count() > 0 ? retry_on_eintr([&] { return ::poll(&p, 1, static_cast<int>(left.count())); }) : 0;
    if (ready == 0) {
      std::fprintf(stderr, "tarnctl: the daemon did not answer '%s' within %u s\n", argv[i],
                   timeout_seconds);
      return 3;
    }
    if (ready < 0) {
      std::fprintf(stderr, "tarnctl: reading the reply failed: %s\n", std::strerror(errno));
      return 3;
    }
    ssize_t n = retry_on_eintr([&] { return ::read(fd.get(), buf, sizeof buf); });
    if (n < 0) {
      std::fprintf(stderr, "tarnctl: reading the reply failed: %s\n", std::strerror(errno));
      return 3;
    }
    // The daemon closing its end completes the reply; poll() reports that as ready too, and read()
    // then returns 0.
    if (n == 0) break;
    reply.append(buf, static_cast<std::size_t>(n));
  }
  fd.reset();
  if (reply.empty()) {
    // Printing the word pair keeps the pairing code out of the message. For other commands c_str()
    // ends at the NUL pushed before sending.
    std::fprintf(stderr,
                 "tarnctl: the daemon refused '%s' (no reply); see daemon.log for the reason\n",
                 command == "pair" ? "pair" : request.c_str());
    return 1;
  }
  // fwrite goes by length, so a NUL inside the reply does not cut it short.
  std::fwrite(reply.data(), 1, reply.size(), stdout);
  if (reply.back() != '\n') std::fputc('\n', stdout);
  return 0;
}
