// tarnctl: the companion app's voice on the command line. Sends one command
// to the daemon's control socket and prints the reply.
#include "tarn/base/fd.hpp"
#include "tarn/base/text.hpp"

#include <poll.h>

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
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
               "  computers         list the paired computers (JSON)\n"
               "  forget-computer KEY\n"
               "                    unpair a computer, by its key or fingerprint (SHA256:...),\n"
               "                    and end its connections\n"
               "\n"
               "tarnctl waits at most --timeout seconds (default 60) for the reply, from\n"
               "connecting on.\n"
               "An empty reply means the daemon refused the command; its log\n"
               "(/var/mobile/Library/local.tarn.daemon/daemon.log) says why.\n");
}

}  // namespace

int main(int argc, char** argv) {
  std::string socket_path = kDefaultSocket;
  int i = 1;
  if (i < argc && (std::string_view(argv[i]) == "-h" || std::string_view(argv[i]) == "--help")) {
    usage(stdout);
    return 0;
  }
  unsigned timeout_seconds = kDefaultTimeoutSeconds;
  while (i + 1 < argc && argv[i][0] == '-' && argv[i][1] == '-') {
    std::string_view option = argv[i];
    if (option == "--socket") {
      socket_path = argv[i + 1];
    } else if (option == "--timeout") {
      auto seconds = tarn::parse_decimal<unsigned>(argv[i + 1]);
      if (!seconds || *seconds == 0 || *seconds > 86400) {
        std::fprintf(stderr, "tarnctl: --timeout wants seconds from 1 to 86400, not '%s'\n",
                     argv[i + 1]);
        return 2;
      }
      timeout_seconds = *seconds;
    } else {
      break;
    }
    i += 2;
  }
  if (i >= argc) {
    usage(stderr);
    return 2;
  }
  static const std::set<std::string_view> kCommands = {"reload-mounts",  "regenerate-keys",
                                                       "pubkey",         "bundles",
                                                       "icloud-bundles", "generate-config",
                                                       "computers"};
  std::string request;
  std::string_view command = argv[i];
  if (command == "pair") {
    if (i + 2 != argc) {
      std::fprintf(stderr, "tarnctl: pair takes exactly one pairing code\n");
      return 2;
    }
    request = argv[i + 1];
  } else if (command == "forget-computer") {
    if (i + 2 != argc || argv[i + 1][0] == '\0') {
      std::fprintf(stderr, "tarnctl: forget-computer takes exactly one key or fingerprint\n");
      return 2;
    }
    request = std::string(command) + " " + argv[i + 1];
  } else if (kCommands.count(command) && i + 1 == argc) {
    request = std::string(command);
  } else {
    std::fprintf(stderr, "tarnctl: unknown command '%s'\n\n", argv[i]);
    usage(stderr);
    return 2;
  }

  // One deadline for the whole exchange, connecting included: a daemon
  // whose listen backlog is full leaves connect() waiting for a place.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
  auto gave_up = [&] {
    std::fprintf(stderr, "tarnctl: the daemon did not answer '%s' within %u s\n", argv[i],
                 timeout_seconds);
    return 3;
  };
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (socket_path.size() >= sizeof addr.sun_path) {
    std::fprintf(stderr, "tarnctl: socket path too long: %s\n", socket_path.c_str());
    return 2;
  }
  std::memcpy(addr.sun_path, socket_path.c_str(), socket_path.size() + 1);
  // The send timeout bounds a blocking connect() and the writes of a Unix
  // stream socket; set to what is left of the deadline before each.
  auto bound_sending = [&] {
    auto left = std::max(
        std::chrono::ceil<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now()),
        std::chrono::microseconds(1));
    timeval tv{static_cast<time_t>(left.count() / 1000000),
               static_cast<suseconds_t>(left.count() % 1000000)};
    return ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) == 0;
  };
  if (!fd || !bound_sending() || retry_on_eintr([&] {
                                   return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr),
                                                    sizeof addr);
                                 }) != 0) {
    if (fd && (errno == EAGAIN || errno == EWOULDBLOCK || errno == ETIMEDOUT)) return gave_up();
    std::fprintf(stderr, "tarnctl: cannot reach the daemon at %s: %s (is tarn_server running?)\n",
                 socket_path.c_str(), std::strerror(errno));
    return 3;
  }
  request.push_back('\0');
  if (!bound_sending()) {
    std::fprintf(stderr, "tarnctl: sending the command failed: %s\n", std::strerror(errno));
    return 3;
  }
  if (auto sent = write_all(fd.get(), request); !sent) {
    auto code = sent.error().raw_os_error();
    if (code == EAGAIN || code == EWOULDBLOCK) return gave_up();
    std::fprintf(stderr, "tarnctl: sending the command failed: %s\n",
                 sent.error().to_string().c_str());
    return 3;
  }
  std::string reply;
  char buf[4096];
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline -
                                                             std::chrono::steady_clock::now());
    pollfd p{fd.get(), POLLIN, 0};
    int ready = left.count() > 0
                    ? retry_on_eintr([&] { return ::poll(&p, 1, static_cast<int>(left.count())); })
                    : 0;
    if (ready == 0) return gave_up();
    if (ready < 0) {
      std::fprintf(stderr, "tarnctl: reading the reply failed: %s\n", std::strerror(errno));
      return 3;
    }
    ssize_t n = retry_on_eintr([&] { return ::read(fd.get(), buf, sizeof buf); });
    if (n < 0) {
      std::fprintf(stderr, "tarnctl: reading the reply failed: %s\n", std::strerror(errno));
      return 3;
    }
    if (n == 0) break;
    reply.append(buf, static_cast<std::size_t>(n));
  }
  fd.reset();
  if (reply.empty()) {
    std::fprintf(stderr,
                 "tarnctl: the daemon refused '%s' (no reply); see daemon.log for the reason\n",
                 command == "pair" || command == "forget-computer" ? argv[i] : request.c_str());
    return 1;
  }
  std::fwrite(reply.data(), 1, reply.size(), stdout);
  if (reply.back() != '\n') std::fputc('\n', stdout);
  return 0;
}
