#include "tarn/testing/sandbox.hpp"

#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <grp.h>
#include <unistd.h>
#include <arpa/inet.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace tarn::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

// Reports a failure from a forked child to the parent and exits.
[[noreturn]] void child_fail(int fd, const char* what) {
  std::string msg = std::string(what) + ": " + std::strerror(errno);
  (void)!::write(fd, msg.data(), msg.size());
  ::_exit(127);
}

bool write_proc_file(const char* path, const std::string& text) {
  int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

bool loopback_up() {
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  ifreq req{};
  std::strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ::ioctl(s, SIOCGIFFLAGS, &req) == 0;
  req.ifr_flags |= IFF_UP | IFF_RUNNING;
  ok = ok && ::ioctl(s, SIOCSIFFLAGS, &req) == 0;
  ::close(s);
  return ok;
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

int decode_status(int raw) {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
  return -1;
}

}  // namespace

Sandbox::Sandbox(Options options) : options_(options) {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/tarn-sandbox-XXXXXX";
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) fail("mkdtemp");
  work_ = buf.data();

  user_ns_ = ::geteuid() != 0;
  int ready[2], hold[2];
  if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(hold, O_CLOEXEC) != 0) fail("pipe");
  uid_t uid = ::geteuid();
  gid_t gid = ::getegid();
  pid_t pid = ::fork();
  if (pid < 0) fail("fork");
  if (pid == 0) {
    ::close(ready[0]);
    ::close(hold[1]);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    int flags = CLONE_NEWNS | (options_.private_network ? CLONE_NEWNET : 0);
    if (user_ns_) flags |= CLONE_NEWUSER;
    if (::unshare(flags) != 0) child_fail(ready[1], "unshare");
    if (user_ns_) {
      write_proc_file("/proc/self/setgroups", "deny");
      if (!write_proc_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1")) {
        child_fail(ready[1], "uid_map");
      }
      if (!write_proc_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
        child_fail(ready[1], "gid_map");
      }
    }
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      child_fail(ready[1], "make mounts private");
    }
    // The programs under test may live below /var or /tmp (a clone in
    // /tmp, say): their folder stays visible at the same path.
    const std::string programs = TARN_PROGRAM_DIR;
    int programs_fd = ::open(programs.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    for (const char* dir : {"/var", "/tmp"}) {
      if (::mount("tmpfs", dir, "tmpfs", 0, "mode=0755") != 0) child_fail(ready[1], "mount tmpfs");
    }
    ::chmod("/tmp", 01777);
    if (programs_fd >= 0 && (programs.starts_with("/var/") || programs.starts_with("/tmp/"))) {
      std::error_code ec;
      fs::create_directories(programs, ec);
      std::string from = "/proc/self/fd/" + std::to_string(programs_fd);
      if (::mount(from.c_str(), programs.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        child_fail(ready[1], "bind the programs' folder");
      }
    }
    if (options_.private_network && !loopback_up()) child_fail(ready[1], "bring loopback up");
    ::close(ready[1]);  // success: the parent reads end of file
    char c;
    while (::read(hold[0], &c, 1) < 0 && errno == EINTR) {
    }
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(hold[0]);
  std::string msg;
  char b[256];
  ssize_t n;
  while ((n = ::read(ready[0], b, sizeof b)) > 0) msg.append(b, static_cast<std::size_t>(n));
  ::close(ready[0]);
  holder_ = pid;
  holder_pipe_ = hold[1];
  if (!msg.empty()) {
    ::close(holder_pipe_);
    ::waitpid(holder_, nullptr, 0);
    fs::remove_all(work_);
    throw std::runtime_error("sandbox set-up failed: " + msg);
  }
  if (options_.device_network) {
    if (!options_.private_network) throw std::runtime_error("a device network needs a private network");
    start_device_network();
  }
}

// A holder of the device's network namespace, made from inside the
// sandbox's (so that it shares its mounts and user namespace), and the veth
// pair between the two.
void Sandbox::start_device_network() {
  int ready[2], hold[2];
  if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(hold, O_CLOEXEC) != 0) fail("pipe");
  pid_t pid = enter_and_fork();
  if (pid == 0) {
    ::close(ready[0]);
    ::close(hold[1]);
    if (::unshare(CLONE_NEWNET) != 0) child_fail(ready[1], "unshare the device's network");
    if (!loopback_up()) child_fail(ready[1], "bring the device's loopback up");
    ::close(ready[1]);
    char c;
    while (::read(hold[0], &c, 1) < 0 && errno == EINTR) {
    }
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(hold[0]);
  std::string msg;
  char b[256];
  ssize_t n;
  while ((n = ::read(ready[0], b, sizeof b)) > 0) msg.append(b, static_cast<std::size_t>(n));
  ::close(ready[0]);
  device_holder_ = pid;
  device_holder_pipe_ = hold[1];
  if (!msg.empty()) throw std::runtime_error("sandbox set-up failed: " + msg);
  auto check = [](const Output& out, const std::string& what) {
    if (out.status != 0) throw std::runtime_error("sandbox set-up failed: " + what + ": " + out.err);
  };
  std::string prefix = std::string(kHostAddress) + "/24";
  std::string device_prefix = std::string(kDeviceAddress) + "/24";
  check(run({"ip", "link", "add", kLinkName, "type", "veth", "peer", "name", kDeviceLinkName, "netns",
             std::to_string(pid)}),
        "veth pair");
  check(run({"ip", "addr", "add", prefix, "dev", kLinkName}), "address");
  check(run({"ip", "link", "set", kLinkName, "up"}), "link up");
  check(run_on_device({"ip", "addr", "add", device_prefix, "dev", kDeviceLinkName}), "device address");
  check(run_on_device({"ip", "link", "set", kDeviceLinkName, "up"}), "device link up");
}

Sandbox::~Sandbox() {
  for (auto& p : processes_) {
    if (!p->status_) {
      ::kill(p->pid_, SIGKILL);
      int raw;
      ::waitpid(p->pid_, &raw, 0);
    }
  }
  if (device_holder_ > 0) {
    ::close(device_holder_pipe_);
    ::kill(device_holder_, SIGKILL);
    ::waitpid(device_holder_, nullptr, 0);
  }
  ::close(holder_pipe_);
  ::kill(holder_, SIGKILL);
  ::waitpid(holder_, nullptr, 0);
  std::error_code ignored;
  fs::remove_all(work_, ignored);
}

fs::path Sandbox::host(const fs::path& inside) const {
  return fs::path("/proc") / std::to_string(holder_) / "root" / inside.relative_path();
}

void Sandbox::write_file(const fs::path& inside, std::string_view content) {
  auto path = host(inside);
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out) throw std::runtime_error("cannot write " + inside.string());
}

std::optional<std::string> Sandbox::read_file(const fs::path& inside) const {
  auto path = host(inside);
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  return slurp(path);
}

void Sandbox::make_dirs(const fs::path& inside) { fs::create_directories(host(inside)); }

// Forks a child that has joined the holder's namespaces. Returns the pid in
// the parent and 0 in the child.
pid_t Sandbox::enter_and_fork(bool device) {
  std::string base = "/proc/" + std::to_string(holder_) + "/ns/";
  int user_fd = user_ns_ ? ::open((base + "user").c_str(), O_RDONLY | O_CLOEXEC) : -1;
  int mnt_fd = ::open((base + "mnt").c_str(), O_RDONLY | O_CLOEXEC);
  std::string net = device ? "/proc/" + std::to_string(device_holder_) + "/ns/net" : base + "net";
  if (device && device_holder_ <= 0) throw std::runtime_error("the sandbox has no device network");
  int net_fd = ::open(net.c_str(), O_RDONLY | O_CLOEXEC);
  if (mnt_fd < 0 || net_fd < 0) fail("open namespaces");
  pid_t pid = ::fork();
  if (pid < 0) fail("fork");
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (user_fd >= 0 && ::setns(user_fd, CLONE_NEWUSER) != 0) ::_exit(125);
    // Joining a mount namespace needs a file-system context of our own; under
    // qemu-user the emulator's own thread shares the forked child's.
    if (::unshare(CLONE_FS) != 0) ::_exit(125);
    if (::setns(mnt_fd, CLONE_NEWNS) != 0) ::_exit(125);
    if (options_.private_network && ::setns(net_fd, CLONE_NEWNET) != 0) ::_exit(125);
    if (::chdir("/") != 0) ::_exit(125);
    return 0;
  }
  if (user_fd >= 0) ::close(user_fd);
  ::close(mnt_fd);
  ::close(net_fd);
  return pid;
}

Sandbox::Process& Sandbox::spawn(const std::vector<std::string>& argv, std::string stdin_data) {
  return spawn_in(false, argv, SpawnOptions{.stdin_data = std::move(stdin_data)});
}

Sandbox::Process& Sandbox::spawn(const std::vector<std::string>& argv, SpawnOptions options) {
  return spawn_in(false, argv, std::move(options));
}

Sandbox::Process& Sandbox::spawn_on_device(const std::vector<std::string>& argv,
                                           std::string stdin_data) {
  return spawn_in(true, argv, SpawnOptions{.stdin_data = std::move(stdin_data)});
}

Sandbox::Output Sandbox::run_on_device(const std::vector<std::string>& argv,
                                       std::chrono::milliseconds timeout, std::string stdin_data) {
  Process& p = spawn_on_device(argv, std::move(stdin_data));
  auto status = p.wait(timeout);
  if (!status) {
    p.kill(SIGKILL);
    status = p.wait(5s);
    throw std::runtime_error("timed out: " + argv.front() + "\n" + p.stderr_text());
  }
  return Output{*status, p.stdout_text(), p.stderr_text()};
}

void Sandbox::set_hosts(std::string_view content) {
  const fs::path inside = "/var/tmp/sandbox-hosts";
  write_file(inside, content);  // the same file each time: a bind mount follows it
  if (hosts_bound_) return;
  pid_t pid = enter_and_fork();
  if (pid == 0) {
    ::_exit(::mount(inside.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) == 0 ? 0 : 1);
  }
  int raw = 0;
  ::waitpid(pid, &raw, 0);
  if (decode_status(raw) != 0) throw std::runtime_error("cannot bind the sandbox's /etc/hosts");
  hosts_bound_ = true;
}

Sandbox::Process& Sandbox::spawn_in(bool device, const std::vector<std::string>& argv,
                                    SpawnOptions options) {
  if ((options.uid || options.gid) && !can_switch_user()) {
    throw std::runtime_error("switching users needs a sandbox made by root");
  }
  auto proc = std::make_unique<Process>();
  std::size_t index = processes_.size();
  proc->out_ = work_ / ("out." + std::to_string(index));
  proc->err_ = work_ / ("err." + std::to_string(index));
  int out = ::open(proc->out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int err = ::open(proc->err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int in[2];
  if (out < 0 || err < 0 || ::pipe2(in, O_CLOEXEC) != 0) fail("capture files");
  std::vector<char*> args;
  // A cross build's programs run through the build's emulator (qemu-user);
  // the host's own tools (ip, nft, curl) run as they are.
  const std::string emulator = TARN_PROGRAM_EMULATOR;
  if (!emulator.empty() && !argv.empty() && argv.front().starts_with(TARN_PROGRAM_DIR "/")) {
    args.push_back(const_cast<char*>(emulator.c_str()));
  }
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_t pid = enter_and_fork(device);
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    if (options.umask) ::umask(*options.umask);
    if (options.gid && (::setgroups(0, nullptr) != 0 || ::setgid(*options.gid) != 0)) ::_exit(125);
    if (options.uid && ::setuid(*options.uid) != 0) ::_exit(125);
    ::execvp(args[0], args.data());
    ::_exit(126);
  }
  ::close(in[0]);
  ::close(out);
  ::close(err);
  std::thread([fd = in[1], data = std::move(options.stdin_data)] {
    std::size_t done = 0;
    while (done < data.size()) {
      ssize_t n = ::write(fd, data.data() + done, data.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::close(fd);
  }).detach();
  proc->pid_ = pid;
  processes_.push_back(std::move(proc));
  return *processes_.back();
}

Sandbox::Output Sandbox::run(const std::vector<std::string>& argv,
                             std::chrono::milliseconds timeout, std::string stdin_data) {
  return run(argv, SpawnOptions{.stdin_data = std::move(stdin_data)}, timeout);
}

Sandbox::Output Sandbox::run(const std::vector<std::string>& argv, SpawnOptions options,
                             std::chrono::milliseconds timeout) {
  Process& p = spawn(argv, std::move(options));
  auto status = p.wait(timeout);
  if (!status) {
    p.kill(SIGKILL);
    status = p.wait(5s);
    throw std::runtime_error("timed out: " + argv.front() + "\n" + p.stderr_text());
  }
  return Output{*status, p.stdout_text(), p.stderr_text()};
}

int Sandbox::socket(int domain, int type, int protocol) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) fail("socketpair");
  pid_t pid = enter_and_fork();
  if (pid == 0) {
    int s = ::socket(domain, type, protocol);
    if (s < 0) ::_exit(1);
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
    std::memcpy(CMSG_DATA(cm), &s, sizeof(int));
    ::_exit(::sendmsg(pair[1], &msg, 0) == 1 ? 0 : 1);
  }
  ::close(pair[1]);
  char byte;
  iovec iov{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n = ::recvmsg(pair[0], &msg, MSG_CMSG_CLOEXEC);
  ::close(pair[0]);
  ::waitpid(pid, nullptr, 0);
  cmsghdr* cm = CMSG_FIRSTHDR(&msg);
  if (n != 1 || cm == nullptr || cm->cmsg_type != SCM_RIGHTS) fail("socket from sandbox");
  int fd;
  std::memcpy(&fd, CMSG_DATA(cm), sizeof(int));
  return fd;
}

int Sandbox::connect_tcp(std::uint16_t port, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (;;) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
    ::close(fd);
    if (std::chrono::steady_clock::now() > end) return -1;
    std::this_thread::sleep_for(20ms);
  }
}

bool Sandbox::wait_for_text(const fs::path& inside, std::string_view text,
                            std::chrono::milliseconds timeout) const {
  auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto content = read_file(inside);
    if (content && content->find(text) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
}

std::string Sandbox::wait_for_content(const fs::path& inside,
                                      const std::function<bool(const std::string&)>& done,
                                      std::chrono::milliseconds timeout) const {
  auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    std::string content = read_file(inside).value_or("");
    if (done(content) || std::chrono::steady_clock::now() > end) return content;
    std::this_thread::sleep_for(20ms);
  }
}

std::optional<int> Sandbox::Process::wait(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int raw;
    pid_t r = ::waitpid(pid_, &raw, WNOHANG);
    if (r == pid_) {
      status_ = decode_status(raw);
      return status_;
    }
    if (std::chrono::steady_clock::now() > end) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
}

bool Sandbox::Process::running() { return !wait(0ms).has_value(); }

void Sandbox::Process::kill(int signal) {
  if (!status_) ::kill(pid_, signal);
}

std::string Sandbox::Process::stdout_text() const { return slurp(out_); }
std::string Sandbox::Process::stderr_text() const { return slurp(err_); }

std::string program_path(std::string_view name) {
  return std::string(TARN_PROGRAM_DIR) + "/" + std::string(name);
}

}  // namespace tarn::testing
