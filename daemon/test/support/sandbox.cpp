#include "tarn/testing/sandbox.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace tarn::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// How long tarn_sandbox may take to make the namespaces and say so. It needs
// milliseconds (five `ip` calls with a device network); the bound is for a
// loaded machine running the tools under an emulator.
constexpr auto kHoldDeadline = 60s;
// How long the holder may take to end after its stdin closed (it reaps the
// device's holder first) before it is killed.
constexpr auto kReleaseDeadline = 10s;

// Reads errno, so call it straight after the call that failed, before anything else can change it.
[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Follows the shell's convention: exit status 3 stays 3, and an end by SIGKILL (9) becomes 137.
int decode_status(int raw) {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
  return -1;
}

// Appends `program` to a command line. A cross build's programs run
// through the build's emulator (qemu-user); the host's own tools (ip, nft,
// curl) run as they are.
void add_program(std::vector<std::string>& argv, const std::string& program, bool ours = false) {
  const std::string emulator = TARN_PROGRAM_EMULATOR;
  ours = ours || program.starts_with(TARN_PROGRAM_DIR "/");
  if (!emulator.empty() && ours) argv.push_back(emulator);
  argv.push_back(program);
}

// Where programs of the build that run as another user are copied to
// inside the sandbox (see Sandbox::reachable).
const fs::path kProgramCopies = "/var/tmp/sandbox-programs";

// Hands the descriptor `fd` over the Unix socket `to`.
bool send_descriptor(int to, int fd) {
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
  std::memcpy(CMSG_DATA(cm), &fd, sizeof(int));
  return ::sendmsg(to, &msg, 0) == 1;
}

// The descriptor sent over the Unix socket `from`, or -1.
int receive_descriptor(int from) {
  char byte;
  iovec iov{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n = ::recvmsg(from, &msg, MSG_CMSG_CLOEXEC);
  cmsghdr* cm = CMSG_FIRSTHDR(&msg);
  if (n != 1 || cm == nullptr || cm->cmsg_type != SCM_RIGHTS) return -1;
  int fd;
  std::memcpy(&fd, CMSG_DATA(cm), sizeof(int));
  return fd;
}

// Starts `argv` with the given descriptors as its stdin, stdout and stderr.
// It dies with the thread that started it, so that a test that crashes
// leaves nothing behind.
pid_t start(const std::vector<std::string>& argv, int in, int out, int err) {
  // The pointers refer to the strings in argv, which outlive the exec. The array is built before
  // the fork so that the child need not allocate memory, which is not allowed after forking a
  // process with several threads.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) fail("fork");
  // dup2 leaves the copies at 0, 1 and 2 open across exec, while the originals, opened
  // close-on-exec by the callers, vanish then. Status 126 means that exec itself failed.
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::execvp(args[0], args.data());
    ::_exit(126);
  }
  return pid;
}

// Waits for `pid` until `deadline`; its raw status, or nothing.
std::optional<int> wait_until(pid_t pid, std::chrono::steady_clock::time_point deadline) {
  // Asks at least once even when the deadline has already passed, then every 10 ms.
  for (;;) {
    int raw = 0;
    pid_t r = ::waitpid(pid, &raw, WNOHANG);
    if (r == pid) return raw;
    // An error such as "no such child" gives nothing, just like a timeout.
    if (r < 0 && errno != EINTR) return std::nullopt;
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
}

// The first line `fd` gives before `deadline`, without its newline; empty
// when the writer ended or the time ran out first.
std::string read_line(int fd, std::chrono::steady_clock::time_point deadline) {
  std::string line;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // A remainder below one millisecond counts as zero and ends the wait.
    if (left.count() <= 0) return {};
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return {};
    char c;
    // One byte at a time, so nothing after the newline is taken from the pipe.
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return {};
    if (c == '\n') return line;
    line.push_back(c);
  }
}

}  // namespace

Sandbox::Sandbox(Options options) : options_(options) {
  if (options_.device_network && !options_.private_network) {
    throw std::runtime_error("a device network needs a private network");
  }
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/tarn-sandbox-XXXXXX";
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) fail("mkdtemp");
  work_ = buf.data();
  user_ns_ = ::geteuid() != 0;
  // No process under qemu-user can make or join a user namespace: the
  // emulator's own threads keep it from it (the kernel wants a process
  // without threads). The host's unshare(1) and nsenter(1) do that part.
  native_user_ns_ = user_ns_ && !std::string(TARN_PROGRAM_EMULATOR).empty();

  // The programs under test may live below /var or /tmp (a clone in /tmp,
  // say): their folder stays visible at the same path.
  std::vector<std::string> argv;
  if (native_user_ns_) argv = {"unshare", "--user", "--map-root-user", "--"};
  add_program(argv, program_path("tarn_sandbox"));
  for (const char* a : {"hold", "--keep", TARN_PROGRAM_DIR}) argv.push_back(a);
  for (const auto& dir : options_.keep) argv.insert(argv.end(), {"--keep", dir.string()});
  if (!options_.private_network) argv.push_back("--host-network");
  if (options_.device_network) argv.push_back("--device-network");
  for (const auto& t : options_.tmpfs) {
    argv.push_back("--tmpfs");
    argv.push_back(t);
  }
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) fail("pipe");
  fs::path err_path = work_ / "holder.err";
  int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (err < 0) fail("holder.err");
  holder_ = start(argv, in[0], out[1], err);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err);
  holder_pipe_ = in[1];
  std::string line = read_line(out[0], std::chrono::steady_clock::now() + kHoldDeadline);
  ::close(out[0]);
  std::istringstream words(line);
  std::string ready;
  pid_t pid = -1;
  words >> ready >> pid >> device_holder_;
  if (ready != "ready" || pid != holder_ || (options_.device_network && device_holder_ <= 0)) {
    ::close(holder_pipe_);
    ::kill(holder_, SIGKILL);
    ::waitpid(holder_, nullptr, 0);
    std::string why = slurp(err_path);
    fs::remove_all(work_);
    throw std::runtime_error("sandbox set-up failed: " + (why.empty() ? "no ready line" : why));
  }
}

Sandbox::~Sandbox() {
  for (auto& p : processes_) {
    // A process with a status has been reaped, and its pid may by now belong to another one, so it
    // must not be signalled.
    if (!p->status_) {
      ::kill(p->pid_, SIGKILL);
      int raw;
      ::waitpid(p->pid_, &raw, 0);
    }
  }
  ::close(holder_pipe_);  // the holder lets the namespaces go and ends
  if (!wait_until(holder_, std::chrono::steady_clock::now() + kReleaseDeadline)) {
    ::kill(holder_, SIGKILL);
    ::waitpid(holder_, nullptr, 0);
  }
  // The overload with an error code keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  fs::remove_all(work_, ignored);
}

fs::path Sandbox::host(const fs::path& inside) const {
  // relative_path() drops the leading slash; joining an absolute path would throw away the /proc
  // prefix. With holder 4711, /var/a becomes /proc/4711/root/var/a.
  return fs::path("/proc") / std::to_string(holder_) / "root" / inside.relative_path();
}

void Sandbox::write_file(const fs::path& inside, std::string_view content) {
  auto path = host(inside);
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  // A stream that failed to open stays failed, so this check reports that case too.
  if (!out) throw std::runtime_error("cannot write " + inside.string());
}

std::optional<std::string> Sandbox::read_file(const fs::path& inside) const {
  auto path = host(inside);
  std::error_code ec;
  // A missing file, a directory or an error gives nothing, which callers can tell from an existing
  // empty file.
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  return slurp(path);
}

void Sandbox::make_dirs(const fs::path& inside) { fs::create_directories(host(inside)); }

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
    // Killed and reaped before the throw, so the program does not run on and its stderr is
    // complete in the message.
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
  Output bound = run({"mount", "--bind", inside.string(), "/etc/hosts"}, 30s);
  if (bound.status != 0)
    throw std::runtime_error("cannot bind the sandbox's /etc/hosts: " + bound.err);
  hosts_bound_ = true;
}

std::vector<std::string> Sandbox::nsenter(pid_t target, bool mounts) const {
  // The credentials stay: the caller's user is root inside. (Setting them
  // anew would drop the supplementary groups, which the sandbox's user
  // namespace does not allow.)
  std::vector<std::string> command = {"nsenter", "--target", std::to_string(target), "--user",
                                      "--preserve-credentials"};
  // A sandbox on the host's network has none of its own to join (and from
  // inside its user namespace the host's cannot be joined).
  if (options_.private_network || target == device_holder_) command.push_back("--net");
  if (mounts) command.push_back("--mount");
  command.push_back("--");
  return command;
}

std::vector<std::string> Sandbox::enter(pid_t target, bool mounts) const {
  std::vector<std::string> command;
  // tarn_sandbox then finds itself inside them already.
  if (native_user_ns_) command = nsenter(target, mounts);
  add_program(command, program_path("tarn_sandbox"));
  command.push_back("run");
  command.push_back(std::to_string(target));
  if (!mounts) command.push_back("--network-only");
  return command;
}

std::string Sandbox::reachable(const std::string& program) {
  if (!program.starts_with(TARN_PROGRAM_DIR "/")) return program;
  const fs::path copy = kProgramCopies / fs::path(program).filename();
  const fs::path host_copy = host(copy);
  std::error_code ec;
  if (!fs::exists(host_copy, ec)) {
    fs::create_directories(host_copy.parent_path());
    for (fs::path dir = copy.parent_path(); dir != "/"; dir = dir.parent_path()) {
      fs::permissions(host(dir), fs::perms(0755), fs::perm_options::add);
    }
    fs::copy_file(program, host_copy);
    fs::permissions(host_copy, fs::perms(0755));
  }
  return copy.string();
}

Sandbox::Process& Sandbox::spawn_in(bool device, const std::vector<std::string>& argv,
                                    SpawnOptions options) {
  if ((options.uid || options.gid) && !can_switch_user()) {
    throw std::runtime_error("switching users needs a sandbox made by root");
  }
  if (device && device_holder_ <= 0) throw std::runtime_error("the sandbox has no device network");
  if (argv.empty()) throw std::runtime_error("spawn needs a program");
  std::vector<std::string> command = enter(device ? device_holder_ : holder_, true);
  if (options.umask) {
    char octal[8];
    std::snprintf(octal, sizeof octal, "%o", static_cast<unsigned>(*options.umask));
    command.insert(command.end(), {"--umask", octal});
  }
  if (options.uid) command.insert(command.end(), {"--uid", std::to_string(*options.uid)});
  if (options.gid) command.insert(command.end(), {"--gid", std::to_string(*options.gid)});
  command.push_back("--");
  if (options.uid.value_or(0) != 0) {
    add_program(command, reachable(argv.front()), argv.front().starts_with(TARN_PROGRAM_DIR "/"));
  } else {
    add_program(command, argv.front());
  }
  command.insert(command.end(), argv.begin() + 1, argv.end());

  auto proc = std::make_unique<Process>();
  std::size_t index = processes_.size();
  proc->out_ = work_ / ("out." + std::to_string(index));
  proc->err_ = work_ / ("err." + std::to_string(index));
  int out = ::open(proc->out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int err = ::open(proc->err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int in[2];
  if (out < 0 || err < 0 || ::pipe2(in, O_CLOEXEC) != 0) fail("capture files");
  pid_t pid = start(command, in[0], out, err);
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
  // Made by a child in the sandbox's network namespace and handed back: a
  // socket keeps the namespace it was made in.
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) fail("socketpair");
  pid_t pid = -1;
  if (native_user_ns_) {
    // The child cannot join the namespaces itself under the emulator:
    // tarn_sandbox's "socket" makes it there, after nsenter(1) joined them.
    std::vector<std::string> argv = nsenter(holder_, false);
    add_program(argv, program_path("tarn_sandbox"));
    argv.push_back("socket");
    for (int n : {domain, type, protocol}) argv.push_back(std::to_string(n));
    int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    int err = ::open((work_ / "socket.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
                     0644);
    if (null < 0 || err < 0) fail("socket's descriptors");
    // Descriptor 3 of the child is its end of the pair.
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid = ::fork();
    if (pid < 0) fail("fork");
    if (pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(err, 2);
      ::dup2(pair[1], 3);
      ::execvp(args[0], args.data());
      ::_exit(126);
    }
    ::close(null);
    ::close(err);
  } else {
    std::string base = "/proc/" + std::to_string(holder_) + "/ns/";
    int user_fd = user_ns_ ? ::open((base + "user").c_str(), O_RDONLY | O_CLOEXEC) : -1;
    int net_fd = ::open((base + "net").c_str(), O_RDONLY | O_CLOEXEC);
    if ((user_ns_ && user_fd < 0) || net_fd < 0) fail("open the sandbox's namespaces");
    pid = ::fork();
    if (pid < 0) fail("fork");
    if (pid == 0) {
      if (user_fd >= 0 && ::setns(user_fd, CLONE_NEWUSER) != 0) ::_exit(125);
      if (options_.private_network && ::setns(net_fd, CLONE_NEWNET) != 0) ::_exit(125);
      int s = ::socket(domain, type, protocol);
      if (s < 0) ::_exit(1);
      ::_exit(send_descriptor(pair[1], s) ? 0 : 1);
    }
    if (user_fd >= 0) ::close(user_fd);
    ::close(net_fd);
  }
  ::close(pair[1]);
  int fd = receive_descriptor(pair[0]);
  ::close(pair[0]);
  ::waitpid(pid, nullptr, 0);
  if (fd < 0) fail("socket from sandbox");
  return fd;
}

int Sandbox::connect_tcp(std::uint16_t port, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (;;) {
    // A new socket for each try, because the state of one whose connect failed is not specified.
    // Connecting from this process works, since the socket belongs to the sandbox's network
    // wherever it is used.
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
    // A file that does not exist yet counts as not matching. Text left from an earlier run does
    // match.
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
    // The content is tested before the clock, so `done` sees it at least once even with a zero
    // timeout. A missing file is passed as an empty string.
    if (done(content) || std::chrono::steady_clock::now() > end) return content;
    std::this_thread::sleep_for(20ms);
  }
}

std::optional<int> Sandbox::Process::wait(std::chrono::milliseconds timeout) {
  // waitpid hands out a status only once, so it is kept here and later calls return it without
  // asking again.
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

// Reaps the process if it has ended; the status is kept for a later wait().
bool Sandbox::Process::running() { return !wait(0ms).has_value(); }

void Sandbox::Process::kill(int signal) {
  // Skipped after reaping, when the pid may have been given to another process. The call only
  // sends the signal; wait() tells when the process is gone.
  if (!status_) ::kill(pid_, signal);
}

// While the program runs this gives what it has written so far; call wait() first for the whole
// output.
std::string Sandbox::Process::stdout_text() const { return slurp(out_); }
std::string Sandbox::Process::stderr_text() const { return slurp(err_); }

std::string program_path(std::string_view name) {
  return std::string(TARN_PROGRAM_DIR) + "/" + std::string(name);
}

}  // namespace tarn::testing
