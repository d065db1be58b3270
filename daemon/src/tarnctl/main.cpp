// tarnctl: the companion app's voice on the command line. Sends one command
// to the daemon's control socket and prints the reply.
#include "tarn/base/fd.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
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

void usage(FILE* out) {
  std::fprintf(out,
               "usage: tarnctl [--socket PATH] COMMAND\n"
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
  if (i + 1 < argc && std::string_view(argv[i]) == "--socket") {
    socket_path = argv[i + 1];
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
  request.push_back('\0');
  if (auto sent = write_all(fd.get(), request); !sent) {
    std::fprintf(stderr, "tarnctl: sending the command failed: %s\n", sent.error().to_string().c_str());
    return 3;
  }
  std::string reply;
  char buf[4096];
  for (;;) {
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
                 command == "pair" ? "pair" : request.c_str());
    return 1;
  }
  std::fwrite(reply.data(), 1, reply.size(), stdout);
  if (reply.back() != '\n') std::fputc('\n', stdout);
  return 0;
}
