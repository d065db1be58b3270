// tarn_bench_link: a link between two network namespaces with a rate and a
// round trip, for bench/run's link scenarios. This kernel has no netem and
// no other queueing discipline that holds packets back by a time, so the
// link is emulated here: a TUN device in each namespace, and every IP
// packet one sends comes out of the other after half the round trip, paced
// to the rate behind the packets ahead of it, or is dropped when the queue
// already holds more than --queue of waiting (pipe.hpp).
//
//   tarn_bench_link --computer NETNS --device NETNS --rate RATE --rtt TIME
//                   [--queue TIME] [--computer-name IF] [--device-name IF]
//
// NETNS is a namespace's file (/proc/PID/ns/net). RATE as tc writes it
// (300mbit), TIME with a unit (4ms, 0.3ms, 300us). The devices are left
// down, without addresses: whoever started this sets them up. Prints
// `ready` once both exist. Each line on standard input
// `RATE RTT [QUEUE]` changes the link (answered `ok` or `error: ...`),
// `stats` prints the counters; it stops on SIGTERM, SIGINT or the end of
// standard input, printing the counters on standard error.
#include "pipe.hpp"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

using namespace tarn::bench_link;

constexpr const char* USAGE =
    "usage: tarn_bench_link --computer NETNS --device NETNS --rate RATE --rtt TIME\n"
    "         [--queue TIME] [--computer-name IF] [--device-name IF]\n";

// Packets read from one device before the due ones are written again: a
// burst read whole would hold back delivery by a few microseconds a packet,
// which is as long as a packet takes on the wire at these rates.
constexpr int READ_BATCH = 16;

// How early a packet may leave. A sleep here ends some 15 us after it was
// asked to even with the timer slack at its least (median on this project's
// machine), so the wake-up is set this much before the packet is due and
// whatever falls due by then goes out: packets leave within a few
// microseconds of their time either way, and a burst wakes the loop once
// instead of once a packet.
constexpr Nanos EARLY = 10'000;

struct Options {
  std::string computer, device;
  std::string computer_name = "tarn-gw", device_name = "tarn-dev";
  Shape shape{0, -1, 20'000'000};
};

Nanos now() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return Nanos{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "tarn_bench_link: %s\n", what.c_str());
  std::exit(1);
}

std::string cause(const std::string& what) { return what + ": " + std::strerror(errno); }

bool parse_options(int argc, char** argv, Options& o, std::string& error) {
  bool have_rate = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (i + 1 == argc) {
      error = std::string(a) + " needs a value";
      return false;
    }
    std::string_view v = argv[++i];
    if (a == "--computer")
      o.computer = v;
    else if (a == "--device")
      o.device = v;
    else if (a == "--computer-name")
      o.computer_name = v;
    else if (a == "--device-name")
      o.device_name = v;
    else if (a == "--rate" || a == "--rtt" || a == "--queue") {
      bool ok = false;
      if (a == "--rate") {
        auto r = parse_rate(v);
        if ((ok = r.has_value())) o.shape.rate = *r;
        have_rate = ok;
      } else {
        auto d = parse_duration(v);
        if ((ok = d.has_value())) (a == "--rtt" ? o.shape.rtt : o.shape.queue) = *d;
      }
      if (!ok) {
        error = std::string(a) + ": cannot read '" + std::string(v) + "'";
        return false;
      }
    } else {
      error = "unknown option " + std::string(a);
      return false;
    }
  }
  if (o.computer.empty() || o.device.empty() || !have_rate || o.shape.rtt < 0) {
    error = "--computer, --device, --rate and --rtt are needed";
    return false;
  }
  if (o.computer_name.size() >= IFNAMSIZ || o.device_name.size() >= IFNAMSIZ) {
    error = "a device's name has at most " + std::to_string(IFNAMSIZ - 1) + " characters";
    return false;
  }
  return true;
}

// A TUN device named `name` in the namespace of `netns`. The device belongs
// to the namespace the thread is in when /dev/net/tun is opened, so the
// thread enters it first and goes back to its own afterwards.
int open_tun(const std::string& netns, const std::string& name, const char* side) {
  int own = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  if (own < 0) fail(cause("cannot open this thread's network namespace"));
  int target = open(netns.c_str(), O_RDONLY | O_CLOEXEC);
  if (target < 0) fail(cause(std::string("cannot open the ") + side + "'s namespace " + netns));
  if (setns(target, CLONE_NEWNET) != 0) {
    fail(cause(std::string("cannot enter the ") + side + "'s namespace " + netns +
               " (a network namespace, and root?)"));
  }
  int fd = open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) fail(cause("cannot open /dev/net/tun"));
  ifreq ifr{};
  // No packet information and no virtio header: one IP packet per read and
  // per write, and the kernel hands us no offloaded (oversized) packets.
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::memcpy(ifr.ifr_name, name.c_str(), name.size());
  if (ioctl(fd, TUNSETIFF, &ifr) != 0) {
    fail(cause("cannot make the TUN device " + name + " in the " + side + "'s namespace"));
  }
  if (setns(own, CLONE_NEWNET) != 0) fail(cause("cannot go back to this thread's namespace"));
  close(own);
  close(target);
  return fd;
}

void say(const std::string& line) {
  std::string text = line + "\n";
  // Whoever started us may be gone; the link goes on regardless.
  [[maybe_unused]] auto n = write(STDOUT_FILENO, text.data(), text.size());
}

// One direction: packets read from `from` go through `pipe` and are written
// to `to`.
struct Direction {
  const char* name;
  int from, to;
  Pipe pipe;
  bool blocked = false;  // `to` said EAGAIN: wait until it is writable
  std::uint64_t delivered = 0, unwritten = 0;

  void read_some() {
    for (int i = 0; i < READ_BATCH; ++i) {
      auto slot = pipe.slot();
      ssize_t n = read(from, slot.data(), slot.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN) return;
        fail(cause(std::string("reading a packet (") + name + ")"));
      }
      pipe.commit(now(), static_cast<std::size_t>(n));
    }
  }

  void deliver(Nanos at) {
    while (!blocked) {
      auto packet = pipe.due(at);
      if (packet.empty()) return;
      ssize_t n = write(to, packet.data(), packet.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) {
        blocked = true;
        return;
      }
      // A packet the far side refuses (its device down, say) is lost, as
      // it would be on a real link.
      ++(n < 0 ? unwritten : delivered);
      pipe.pop();
    }
  }

  std::string stats() const {
    return std::string(name) + ": " + std::to_string(delivered) + " delivered, " +
           std::to_string(pipe.dropped()) + " dropped at the queue, " + std::to_string(unwritten) +
           " not written, " + std::to_string(pipe.held()) + " held";
  }
};

std::string reshape(std::string_view line, Direction& up, Direction& down) {
  std::vector<std::string_view> words;
  while (!line.empty()) {
    auto start = line.find_first_not_of(" \t\r");
    if (start == std::string_view::npos) break;
    line.remove_prefix(start);
    auto end = std::min(line.find_first_of(" \t\r"), line.size());
    words.push_back(line.substr(0, end));
    line.remove_prefix(end);
  }
  if (words.size() == 1 && words[0] == "stats") return up.stats() + "; " + down.stats();
  if (words.size() != 2 && words.size() != 3) return "error: want RATE RTT [QUEUE] or stats";
  Shape s = up.pipe.shape();
  auto rate = parse_rate(words[0]);
  auto rtt = parse_duration(words[1]);
  auto queue = words.size() == 3 ? parse_duration(words[2]) : s.queue;
  if (!rate || !rtt || !queue) return "error: cannot read the rate, round trip or queue";
  s = {*rate, *rtt, *queue};
  up.pipe.reshape(s);
  down.pipe.reshape(s);
  return "ok";
}

timespec until(Nanos due) {
  Nanos wait = std::max<Nanos>(0, due - now());
  return {static_cast<time_t>(wait / 1'000'000'000), static_cast<long>(wait % 1'000'000'000)};
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  std::string error;
  if (!parse_options(argc, argv, o, error)) {
    std::fprintf(stderr, "tarn_bench_link: %s\n%s", error.c_str(), USAGE);
    return 2;
  }
  // The kernel lets a sleep end up to 50 us late by default, longer than a
  // packet takes on the wire at 300 Mbit/s; ask for wake-ups on time.
  if (prctl(PR_SET_TIMERSLACK, 1UL) != 0) fail(cause("cannot set the timer slack"));
  std::signal(SIGPIPE, SIG_IGN);
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGINT);
  if (sigprocmask(SIG_BLOCK, &stops, nullptr) != 0) fail(cause("cannot block SIGTERM"));
  int signals = signalfd(-1, &stops, SFD_NONBLOCK | SFD_CLOEXEC);
  if (signals < 0) fail(cause("cannot make a signalfd"));

  int computer = open_tun(o.computer, o.computer_name, "computer");
  int device = open_tun(o.device, o.device_name, "device");
  Direction up{"computer to device", computer, device, Pipe(o.shape)};
  Direction down{"device to computer", device, computer, Pipe(o.shape)};
  say("ready");

  std::string input;
  for (bool running = true; running;) {
    Nanos at = now() + EARLY;
    up.deliver(at);
    down.deliver(at);
    std::optional<Nanos> next;
    for (Direction* d : {&up, &down}) {
      auto due = d->pipe.next_due();
      if (due && !d->blocked) next = next ? std::min(*next, *due) : *due;
    }
    pollfd fds[4] = {
        {computer, static_cast<short>(POLLIN | (down.blocked ? POLLOUT : 0)), 0},
        {device, static_cast<short>(POLLIN | (up.blocked ? POLLOUT : 0)), 0},
        {STDIN_FILENO, POLLIN, 0},
        {signals, POLLIN, 0},
    };
    timespec wait{};
    if (next) wait = until(*next - EARLY);
    if (ppoll(fds, 4, next ? &wait : nullptr, nullptr) < 0) {
      if (errno == EINTR) continue;
      fail(cause("ppoll"));
    }
    if (fds[0].revents & POLLOUT) down.blocked = false;
    if (fds[1].revents & POLLOUT) up.blocked = false;
    if (fds[0].revents & POLLIN) up.read_some();
    if (fds[1].revents & POLLIN) down.read_some();
    for (int i : {0, 1}) {
      if (fds[i].revents & (POLLERR | POLLHUP | POLLNVAL)) {
        fail(std::string("the ") + (i == 0 ? "computer" : "device") + "'s TUN device failed");
      }
    }
    if (fds[2].revents) {
      char buf[512];
      ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
      if (n <= 0) {
        if (n < 0 && errno == EINTR) continue;
        running = false;
      } else {
        input.append(buf, static_cast<std::size_t>(n));
        for (auto eol = input.find('\n'); eol != std::string::npos; eol = input.find('\n')) {
          say(reshape(std::string_view(input).substr(0, eol), up, down));
          input.erase(0, eol + 1);
        }
        // A line longer than any command is no command.
        if (input.size() > 256) input.clear();
      }
    }
    if (fds[3].revents) running = false;
  }
  std::fprintf(stderr, "tarn_bench_link: %s; %s\n", up.stats().c_str(), down.stats().c_str());
  return 0;
}
