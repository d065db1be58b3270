// tarn_sandbox: the namespaces that stand in for the device, made in one
// place for the end-to-end tests (tarn::testing::Sandbox), scripts/demo,
// the whole-stack tests and bench/.
//
//   tarn_sandbox hold [--host-network] [--device-network]
//                     [--tmpfs PATH[:SIZE]]... [--keep DIR]...
//   tarn_sandbox run PID [--network-only] [--uid UID] [--gid GID]
//                    [--umask OCTAL] -- PROGRAM [ARG]...
//   tarn_sandbox socket DOMAIN TYPE PROTOCOL
//
// daemon/test/README.md describes the commands.
#include "tarn/base/fd.hpp"
#include "tarn/base/text.hpp"
#include "tarn/testing/sandbox.hpp"

#include <fcntl.h>
#include <grp.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using tarn::UniqueFd;
using tarn::testing::Sandbox;
using namespace std::chrono_literals;

// Exit statuses of `run` before the program takes over, as env(1) and
// nsenter(1) have them: the namespaces could not be joined (125), the
// program could not be run (126) or was not found (127).
constexpr int kJoinFailed = 125;
constexpr int kCannotRun = 126;
constexpr int kNotFound = 127;
constexpr int kUsage = 2;

// How long one `ip` call of the set-up may take. It answers in
// milliseconds; the bound is for a machine so loaded that a test would fail
// anyway, and keeps a wedged tool from holding the caller forever.
constexpr auto kToolDeadline = 30s;

const char* const kUsageText =
    "usage: tarn_sandbox hold [--host-network] [--device-network]\n"
    "                         [--tmpfs PATH[:SIZE]]... [--keep DIR]...\n"
    "       tarn_sandbox run PID [--network-only] [--uid UID] [--gid GID]\n"
    "                        [--umask OCTAL] -- PROGRAM [ARG]...\n"
    "       tarn_sandbox socket DOMAIN TYPE PROTOCOL\n";

[[noreturn]] void usage(const std::string& why) {
  std::fprintf(stderr, "tarn_sandbox: %s\n%s", why.c_str(), kUsageText);
  std::exit(kUsage);
}

// Reports a failed system call and ends with `status`.
[[noreturn]] void fail(const std::string& what, int status = 1) {
  std::string msg = "tarn_sandbox: " + what + ": " + std::strerror(errno) + "\n";
  (void)tarn::write_all(2, msg);
  ::_exit(status);
}

bool write_proc_file(const char* path, const std::string& text) {
  UniqueFd fd(::open(path, O_WRONLY | O_CLOEXEC));
  return fd && tarn::write_all(fd.get(), text).ok();
}

bool loopback_up() {
  UniqueFd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!s) return false;
  ifreq req{};
  std::strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
  if (::ioctl(s.get(), SIOCGIFFLAGS, &req) != 0) return false;
  req.ifr_flags |= IFF_UP | IFF_RUNNING;
  return ::ioctl(s.get(), SIOCSIFFLAGS, &req) == 0;
}

// Dies with the process that started it, so that a test or script killed
// with SIGKILL leaves no namespaces behind.
void die_with_parent(pid_t parent) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(1);  // it ended before the line above
}

// ---------------------------------------------------------------- hold

struct Tmpfs {
  std::string path, size;
};

struct HoldOptions {
  bool private_network = true;
  bool device_network = false;
  std::vector<Tmpfs> tmpfs;
  std::vector<std::string> keep;
};

// Runs `ip ARGS...` (from PATH) to its end, in the network namespace of
// `netns_of` when that is a process. Its output goes to our stderr: stdout
// carries only the ready line.
void ip(std::vector<std::string> args, pid_t netns_of = -1) {
  args.insert(args.begin(), "ip");
  pid_t pid = ::fork();
  if (pid < 0) fail("fork");
  if (pid == 0) {
    if (netns_of > 0) {
      UniqueFd ns(
          ::open(("/proc/" + std::to_string(netns_of) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC));
      if (!ns || ::setns(ns.get(), CLONE_NEWNET) != 0)
        fail("join the device's network", kJoinFailed);
    }
    ::dup2(2, 1);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    fail("run ip", kNotFound);
  }
  auto end = std::chrono::steady_clock::now() + kToolDeadline;
  int raw = 0;
  for (;;) {
    pid_t r = ::waitpid(pid, &raw, WNOHANG);
    if (r == pid) break;
    if (r < 0 && errno != EINTR) fail("wait for ip");
    if (std::chrono::steady_clock::now() > end) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &raw, 0);
      errno = ETIMEDOUT;
      fail("ip " + args[1] + " " + args[2]);
    }
    std::this_thread::sleep_for(5ms);
  }
  if (!WIFEXITED(raw) || WEXITSTATUS(raw) != 0) {
    std::string msg = "tarn_sandbox: ip " + args[1] + " " + args[2] + " failed\n";
    (void)tarn::write_all(2, msg);
    ::_exit(1);
  }
}

// A child that holds the device's network namespace (made from inside the
// sandbox, so it shares its mounts and user namespace), and the veth pair
// between the two namespaces.
pid_t start_device_network() {
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) fail("pipe");
  pid_t self = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) fail("fork");
  if (pid == 0) {
    ::close(ready[0]);
    die_with_parent(self);
    if (::unshare(CLONE_NEWNET) != 0) fail("unshare the device's network");
    if (!loopback_up()) fail("bring the device's loopback up");
    (void)tarn::write_all(ready[1], "k");
    ::close(ready[1]);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char c = 0;
  ssize_t n = tarn::retry_on_eintr([&] { return ::read(ready[0], &c, 1); });
  ::close(ready[0]);
  if (n != 1) {
    errno = ECHILD;
    fail("make the device's network namespace");
  }
  std::string prefix = std::string(Sandbox::kHostAddress) + "/24";
  std::string device_prefix = std::string(Sandbox::kDeviceAddress) + "/24";
  ip({"link", "add", Sandbox::kLinkName, "type", "veth", "peer", "name", Sandbox::kDeviceLinkName,
      "netns", std::to_string(pid)});
  ip({"addr", "add", prefix, "dev", Sandbox::kLinkName});
  ip({"link", "set", Sandbox::kLinkName, "up"});
  ip({"addr", "add", device_prefix, "dev", Sandbox::kDeviceLinkName}, pid);
  ip({"link", "set", Sandbox::kDeviceLinkName, "up"}, pid);
  return pid;
}

void mount_tmpfs(const std::string& path, const std::string& options) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (::mount("tmpfs", path.c_str(), "tmpfs", 0, options.c_str()) != 0) {
    fail("mount a tmpfs on " + path + " (" + options + ")");
  }
}

// Turns SIGTERM, SIGINT and SIGHUP into a descriptor that becomes
// readable, so that the holder ends on them as on the end of its stdin.
UniqueFd end_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&set, s);
  if (::sigprocmask(SIG_BLOCK, &set, nullptr) != 0) fail("block signals");
  UniqueFd signals(::signalfd(-1, &set, SFD_CLOEXEC));
  if (!signals) fail("signalfd");
  return signals;
}

// Blocks until stdin reaches its end or one of `signals` comes.
void wait_for_end(const UniqueFd& signals) {
  pollfd fds[2] = {{0, POLLIN, 0}, {signals.get(), POLLIN, 0}};
  char buf[256];
  for (;;) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    if (fds[0].revents != 0) {
      ssize_t n = ::read(0, buf, sizeof buf);
      if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) return;
    }
  }
}

int hold(const HoldOptions& options) {
  die_with_parent(::getppid());
  if (options.device_network && !options.private_network) {
    usage("a device network needs a private network");
  }
  // Without root a user namespace in which the caller is root alone gives
  // the rights to make the others.
  const bool user_ns = ::geteuid() != 0;
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  int flags = CLONE_NEWNS | (options.private_network ? CLONE_NEWNET : 0);
  if (user_ns) flags |= CLONE_NEWUSER;
  if (::unshare(flags) != 0) fail("unshare");
  if (user_ns) {
    write_proc_file("/proc/self/setgroups", "deny");
    if (!write_proc_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1")) fail("uid_map");
    if (!write_proc_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) fail("gid_map");
  }
  if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) fail("make mounts private");

  // The folders to keep are found before the tmpfs mounts may cover them.
  std::vector<UniqueFd> kept;
  for (const auto& dir : options.keep) {
    kept.emplace_back(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!kept.back()) fail("open " + dir);
  }
  mount_tmpfs("/var", "mode=0755");
  mount_tmpfs("/tmp", "mode=1777");
  for (const auto& t : options.tmpfs) {
    mount_tmpfs(t.path, "mode=0755" + (t.size.empty() ? "" : ",size=" + t.size));
  }
  for (std::size_t i = 0; i < kept.size(); ++i) {
    const std::string& dir = options.keep[i];
    struct stat was {
    }, now{};
    if (::fstat(kept[i].get(), &was) != 0) fail("stat " + dir);
    if (::stat(dir.c_str(), &now) == 0 && now.st_dev == was.st_dev && now.st_ino == was.st_ino) {
      continue;  // not covered
    }
    std::error_code ec;
    fs::create_directories(dir, ec);
    std::string from = "/proc/self/fd/" + std::to_string(kept[i].get());
    if (::mount(from.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) != 0) fail("keep " + dir);
  }
  kept.clear();
  if (options.private_network && !loopback_up()) fail("bring loopback up");
  pid_t device = options.device_network ? start_device_network() : -1;

  // From the ready line on, a signal lets the namespaces go as stdin's end
  // does (the device's holder reaped); before it, it ends the set-up.
  UniqueFd signals = end_signals();
  std::string line = "ready " + std::to_string(::getpid());
  if (device > 0) line += " " + std::to_string(device);
  if (!tarn::write_all(1, line + "\n")) fail("write the ready line");
  // Nothing more goes to stdout: a caller that reads it to its end is not
  // kept waiting.
  int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null >= 0) {
    ::dup2(null, 1);
    ::close(null);
  }
  wait_for_end(signals);
  if (device > 0) {
    ::kill(device, SIGKILL);
    ::waitpid(device, nullptr, 0);
  }
  return 0;
}

HoldOptions parse_hold(std::vector<std::string> args) {
  HoldOptions o;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto value = [&]() -> const std::string& {
      if (i + 1 >= args.size()) usage(a + " needs a value");
      return args[++i];
    };
    if (a == "--host-network") {
      o.private_network = false;
    } else if (a == "--device-network") {
      o.device_network = true;
    } else if (a == "--tmpfs") {
      const std::string& v = value();
      auto colon = v.find(':');
      Tmpfs t{v.substr(0, colon), colon == std::string::npos ? "" : v.substr(colon + 1)};
      if (!t.path.starts_with("/") || (colon != std::string::npos && t.size.empty())) {
        usage("--tmpfs wants an absolute PATH and, after a colon, a SIZE: " + v);
      }
      o.tmpfs.push_back(std::move(t));
    } else if (a == "--keep") {
      const std::string& v = value();
      if (!v.starts_with("/")) usage("--keep wants an absolute path: " + v);
      o.keep.push_back(v);
    } else {
      usage("unknown option " + a);
    }
  }
  return o;
}

// ---------------------------------------------------------------- run

struct RunOptions {
  pid_t target = -1;
  bool network_only = false;
  std::optional<uid_t> uid;
  std::optional<gid_t> gid;
  std::optional<mode_t> umask;
  std::vector<std::string> argv;
};

// Whether the process `pid` is in the caller's namespace of kind `kind`
// (then joining it is skipped: joining one's own user namespace fails, and
// a user namespace cannot join its parent's network).
bool same_namespace(const std::string& pid, const char* kind) {
  struct stat own {
  }, theirs{};
  std::string mine = std::string("/proc/self/ns/") + kind;
  std::string other = "/proc/" + pid + "/ns/" + kind;
  if (::stat(mine.c_str(), &own) != 0) fail("stat " + mine, kJoinFailed);
  if (::stat(other.c_str(), &theirs) != 0) fail("no sandbox with the process " + pid, kJoinFailed);
  return own.st_dev == theirs.st_dev && own.st_ino == theirs.st_ino;
}

int run(RunOptions o) {
  const std::string pid = std::to_string(o.target);
  struct Join {
    const char* kind;
    int type;
    bool wanted;
    UniqueFd fd = {};
  };
  // The user namespace first: it gives the rights to join the others.
  Join joins[] = {{"user", CLONE_NEWUSER, true},
                  {"mnt", CLONE_NEWNS, !o.network_only},
                  {"net", CLONE_NEWNET, true}};
  for (auto& j : joins) {
    if (!j.wanted || same_namespace(pid, j.kind)) continue;
    j.fd.reset(::open(("/proc/" + pid + "/ns/" + j.kind).c_str(), O_RDONLY | O_CLOEXEC));
    if (!j.fd) fail(std::string("open the ") + j.kind + " namespace of " + pid, kJoinFailed);
  }
  for (auto& j : joins) {
    if (!j.fd) continue;
    // Joining a mount namespace needs a file-system context of our own;
    // under qemu-user the emulator's own thread shares it.
    if (j.type == CLONE_NEWNS && ::unshare(CLONE_FS) != 0) fail("unshare CLONE_FS", kJoinFailed);
    if (::setns(j.fd.get(), j.type) != 0)
      fail(std::string("join the ") + j.kind + " namespace", kJoinFailed);
    if (j.type == CLONE_NEWNS && ::chdir("/") != 0) fail("chdir /", kJoinFailed);
  }
  if (o.umask) ::umask(*o.umask);
  if ((o.uid || o.gid) && ::setgroups(0, nullptr) != 0) fail("setgroups", kJoinFailed);
  if (o.gid && ::setgid(*o.gid) != 0) fail("setgid", kJoinFailed);
  if (o.uid && ::setuid(*o.uid) != 0) fail("setuid", kJoinFailed);
  std::vector<char*> argv;
  for (auto& a : o.argv) argv.push_back(a.data());
  argv.push_back(nullptr);
  ::execvp(argv[0], argv.data());
  fail("cannot run " + o.argv.front(), errno == ENOENT ? kNotFound : kCannotRun);
}

RunOptions parse_run(std::vector<std::string> args) {
  RunOptions o;
  if (args.empty()) usage("run needs the holder's process id");
  auto target = tarn::parse_decimal<unsigned>(args[0]);
  if (!target || *target == 0 || *target > 0x7fffffffu) usage("not a process id: " + args[0]);
  o.target = static_cast<pid_t>(*target);
  std::size_t i = 1;
  for (; i < args.size() && args[i] != "--"; ++i) {
    const std::string& a = args[i];
    auto value = [&]() -> const std::string& {
      if (i + 1 >= args.size()) usage(a + " needs a value");
      return args[++i];
    };
    if (a == "--network-only") {
      o.network_only = true;
    } else if (a == "--uid" || a == "--gid") {
      const std::string& v = value();
      auto id = tarn::parse_decimal<std::uint32_t>(v);
      if (!id) usage(a + " wants a number: " + v);
      (a == "--uid" ? o.uid : o.gid) = *id;
    } else if (a == "--umask") {
      const std::string& v = value();
      unsigned mask = 0;
      auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), mask, 8);
      if (v.empty() || ec != std::errc() || end != v.data() + v.size() || mask > 0777) {
        usage("--umask wants an octal mask: " + v);
      }
      o.umask = static_cast<mode_t>(mask);
    } else {
      usage("unknown option " + a);
    }
  }
  if (i + 1 >= args.size()) usage("run needs -- and a program");
  o.argv.assign(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
  return o;
}

// ---------------------------------------------------------------- socket

// The descriptor `socket` hands its socket over: a Unix socket the caller
// gave it.
constexpr int kHandOver = 3;

// Makes a socket in the network namespace it runs in (socket(2)'s three
// numbers) and sends it over descriptor 3 (SCM_RIGHTS). It is for a caller
// that cannot join the namespaces itself, so that `run PID --network-only`
// or nsenter(1) joins them and this makes the socket there.
int make_socket(const std::vector<std::string>& args) {
  if (args.size() != 3) usage("socket needs DOMAIN, TYPE and PROTOCOL");
  int numbers[3];
  for (std::size_t i = 0; i < 3; ++i) {
    auto n = tarn::parse_decimal<unsigned>(args[i]);
    if (!n || *n > 0x7fffffffu) usage("not a number: " + args[i]);
    numbers[i] = static_cast<int>(*n);
  }
  UniqueFd made(::socket(numbers[0], numbers[1], numbers[2]));
  if (!made) fail("socket");
  char byte = 0;
  iovec iov{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  cmsghdr* cm = CMSG_FIRSTHDR(&msg);
  cm->cmsg_level = SOL_SOCKET;
  cm->cmsg_type = SCM_RIGHTS;
  cm->cmsg_len = CMSG_LEN(sizeof(int));
  int fd = made.get();
  std::memcpy(CMSG_DATA(cm), &fd, sizeof(int));
  if (::sendmsg(kHandOver, &msg, MSG_NOSIGNAL) != 1) fail("hand the socket over descriptor 3");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) usage("a command is needed");
  std::string command = args.front();
  args.erase(args.begin());
  if (command == "hold") return hold(parse_hold(std::move(args)));
  if (command == "run") return run(parse_run(std::move(args)));
  if (command == "socket") return make_socket(args);
  usage("unknown command " + command);
}
