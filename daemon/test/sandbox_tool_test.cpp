// tarn_sandbox on its own: what "hold" makes, which namespaces "run" joins,
// how the holder ends, and how both refuse what they cannot do.
#include "tarn/testing/sandbox.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace tarn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Each test starts tarn_sandbox as a real child process and judges it by exit status, output and
// what /proc shows. A short command goes through tool_run, which collects its output in files
// under the fixture's folder. A long-lived "hold" goes through Holder, which reads the ready line
// and then keeps the holder's stdin open. The pids from that line are the targets that later "run"
// commands join, so the holder has to be up before them and stay up until they finish. Closing its
// stdin is the normal way to end it.
constexpr uid_t kNobody = 65534;

// Under qemu-user no process can make or join a user namespace (the
// emulator's own threads keep it from it), so without root the tool can
// neither hold nor run there. The sandbox then has unshare(1) and
// nsenter(1) do that part, which the end-to-end tests take.
bool emulated_without_root() {
  return !std::string(TARN_PROGRAM_EMULATOR).empty() && ::geteuid() != 0;
}
constexpr const char* kNoUserNamespace =
    "under qemu-user only root can hold: a user namespace cannot be made there";

// A status of -1 means the command outlived tool_run's limit and was killed; otherwise it is what
// wait_for made of the exit.
struct Ran {
  int status = -1;
  std::string out, err;
};

// A file that cannot be opened gives an empty string, not an error. The user namespace test relies
// on this for kernel settings that may not exist.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Starts `argv` with the given stdin and stdout (stderr to `err`), as
// `user` when given, with `extra` as its descriptor 3 when given.
pid_t start(const std::vector<std::string>& argv, int in, int out, int err,
            std::optional<uid_t> user = {}, int extra = -1) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    if (extra >= 0) ::dup2(extra, 3);
    if (user && (::setgroups(0, nullptr) != 0 || ::setgid(*user) != 0 || ::setuid(*user) != 0)) {
      ::_exit(125);
    }
    ::execvp(args[0], args.data());
    ::_exit(126);
  }
  return pid;
}

// Polls every 10 ms and reaps the child once it has ended. An exit code comes back as it is and a
// signal as 128 plus its number, so SIGKILL gives 137. On nullopt the child is still unreaped, and
// the caller has to kill and reap it.
std::optional<int> wait_for(pid_t pid, std::chrono::milliseconds timeout) {
  auto end = Clock::now() + timeout;
  for (;;) {
    int raw = 0;
    if (::waitpid(pid, &raw, WNOHANG) == pid) {
      return WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    }
    if (Clock::now() > end) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
}

struct SandboxTool : ::testing::Test {
  fs::path work;
  int files = 0;
  // The program under test: the build's, or a copy of it.
  std::string program = testing::program_path("tarn_sandbox");

  // The command line of the program with `args`, through the emulator in
  // a cross build.
  std::vector<std::string> tool(std::vector<std::string> args) const {
    std::vector<std::string> argv;
    if (std::string emulator = TARN_PROGRAM_EMULATOR; !emulator.empty()) argv.push_back(emulator);
    argv.push_back(program);
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }

  void SetUp() override {
    // Under /tmp, which the sandbox covers: a folder kept with --keep shows
    // there that it is kept.
    std::string pattern = "/tmp/tarn-sandbox-tool-XXXXXX";
    // mkdtemp replaces the Xs inside the string, so `pattern` holds the real path only after this
    // call.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    work = pattern;
  }
  void TearDown() override { fs::remove_all(work); }

  // Runs tarn_sandbox with `args` to its end (stdin empty).
  Ran tool_run(std::vector<std::string> args, std::optional<uid_t> user = {}) {
    fs::path out = work / ("out." + std::to_string(files));
    // The increment belongs to the second name, so both files of one run share a number: out.0
    // with err.0, then out.1 with err.1.
    fs::path err = work / ("err." + std::to_string(files++));
    // Close-on-exec drops the original descriptors in the child, while the copies that dup2 makes
    // as 0, 1 and 2 stay open across the exec.
    int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    pid_t pid = start(tool(std::move(args)), null, o, e, user);
    ::close(o);
    ::close(e);
    ::close(null);
    auto status = wait_for(pid, 60s);
    if (!status) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    return Ran{status.value_or(-1), slurp(out), slurp(err)};
  }
};

// A running "hold": its pids from the ready line; it ends when the test
// closes its stdin.
struct Holder {
  pid_t pid = -1;     // the process the test started
  pid_t ready = -1;   // the namespaces' pid, from the ready line
  pid_t device = -1;  // the device's network holder, with --device-network
  // The write end of the holder's stdin pipe, or -1 once closed, so that it is not closed twice.
  int stdin_fd = -1;
  std::string line, err;

  static Holder start_hold(SandboxTool& t, std::vector<std::string> flags,
                           std::optional<uid_t> user = {}) {
    Holder h;
    int in[2], out[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    fs::path err = t.work / "hold.err";
    int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    flags.insert(flags.begin(), "hold");
    h.pid = start(t.tool(flags), in[0], out[1], e, user);
    ::close(in[0]);
    ::close(out[1]);
    ::close(e);
    h.stdin_fd = in[1];
    auto end = Clock::now() + 60s;
    char c;
    while (Clock::now() < end) {
      pollfd p{out[0], POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      if (::read(out[0], &c, 1) != 1 || c == '\n') break;
      h.line.push_back(c);
    }
    ::close(out[0]);
    std::istringstream words(h.line);
    std::string word;
    words >> word >> h.ready >> h.device;
    h.err = slurp(err);
    return h;
  }

  // The announced pid has to be the very process the test started. Otherwise wait() and the
  // signals would reach a different process from the one holding the namespaces.
  bool ok() const { return line.starts_with("ready ") && ready == pid; }

  // Waits for the holder's end; its status.
  std::optional<int> wait(std::chrono::milliseconds timeout = 10s) {
    auto status = wait_for(pid, timeout);
    // Once reaped, the number may be given to another process, so it is forgotten and the
    // destructor cannot signal a stranger.
    if (status) pid = -1;
    return status;
  }

  // Ends the holder the regular way, through end of file on its stdin, and returns its exit
  // status, or nullopt if it is still running after wait()'s 10 seconds.
  std::optional<int> release() {
    if (stdin_fd >= 0) ::close(stdin_fd);
    stdin_fd = -1;
    return wait();
  }

  // Covers tests that an ASSERT left early. A holder that has not ended by the time its stdin is
  // closed is killed without further waiting, so none outlives its test.
  ~Holder() {
    if (stdin_fd >= 0) ::close(stdin_fd);
    if (pid > 0 && !wait_for(pid, 0ms)) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

// The link's text, such as "net:[4026531840]", names the namespace, so equal strings mean the same
// namespace. A pid of zero or less asks for the test's own.
std::string ns_of(pid_t pid, const char* kind) {
  return fs::read_symlink("/proc/" + (pid > 0 ? std::to_string(pid) : "self") + "/ns/" + kind);
}

// Whether `pid` has ended (a zombie has).
bool gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  // The state letter follows the command name, which stands in parentheses and may itself contain
  // some; hence the search from the end. In "120 (sh) Z 1" the letter is two characters after the
  // last one.
  auto close = text.rfind(')');
  return text.empty() || (close != std::string::npos && text.substr(close + 2, 1) == "Z");
}

// For processes that are not the test's children, which waitpid and so wait_for cannot watch.
bool ends_within(pid_t pid, std::chrono::milliseconds timeout) {
  auto end = Clock::now() + timeout;
  while (!gone(pid)) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

TEST_F(SandboxTool, RefusesWhatItCannotDoWithUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string says;
  } cases[] = {
      {{}, "a command is needed"},
      {{"keep"}, "unknown command keep"},
      {{"hold", "--network"}, "unknown option --network"},
      {{"hold", "--tmpfs", "small:1m"},
       "--tmpfs wants an absolute PATH and, after a colon, a SIZE: small:1m"},
      {{"hold", "--tmpfs", "/var/small:"},
       "--tmpfs wants an absolute PATH and, after a colon, a SIZE: /var/small:"},
      {{"hold", "--keep"}, "--keep needs a value"},
      {{"hold", "--host-network", "--device-network"}, "a device network needs a private network"},
      {{"run"}, "run needs the holder's process id"},
      {{"run", "12x", "--", "true"}, "not a process id: 12x"},
      {{"run", "1", "true"}, "unknown option true"},
      {{"run", "1", "--"}, "run needs -- and a program"},
      {{"run", "1", "--umask", "0778", "--", "true"}, "--umask wants an octal mask: 0778"},
      {{"run", "1", "--uid", "-1", "--", "true"}, "--uid wants a number: -1"},
      {{"socket", "2", "1"}, "socket needs DOMAIN, TYPE and PROTOCOL"},
      {{"socket", "inet", "1", "0"}, "not a number: inet"},
  };
  for (const auto& c : cases) {
    Ran r = tool_run(c.args);
    EXPECT_EQ(r.status, 2) << c.says;
    EXPECT_NE(r.err.find("tarn_sandbox: " + c.says + "\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("usage: tarn_sandbox hold"), std::string::npos) << c.says;
  }
}

TEST_F(SandboxTool, HoldMakesFreshMountsAndKeepsCoveredFolders) {
  if (emulated_without_root()) GTEST_SKIP() << kNoUserNamespace;
  // A folder under /tmp that the sandbox's own /tmp covers, kept by --keep.
  fs::path kept = work / "programs";
  fs::create_directories(kept);
  std::ofstream(kept / "marker") << "still here";
  Holder h = Holder::start_hold(*this, {"--tmpfs", "/var/small:1m", "--keep", kept.string()});
  ASSERT_TRUE(h.ok()) << h.line << h.err;
  const std::string pid = std::to_string(h.pid);

  Ran mounts = tool_run(
      {"run", pid, "--", "sh", "-c",
       "stat -c '%n %a' /var /tmp /var/small; stat -f -c %T /var /tmp /var/small; "
       "ls -A /var /tmp"});
  EXPECT_EQ(mounts.status, 0) << mounts.err;
  // Empty but for the extra tmpfs and the way to the kept folder.
  EXPECT_EQ(mounts.out, "/var 755\n/tmp 1777\n/var/small 755\ntmpfs\ntmpfs\ntmpfs\n/tmp:\n" +
                            work.filename().string() + "\n\n/var:\nsmall\n");

  Ran marker = tool_run({"run", pid, "--", "cat", (kept / "marker").string()});
  EXPECT_EQ(marker.status, 0) << marker.err;
  EXPECT_EQ(marker.out, "still here");

  // The size given to --tmpfs holds: 2 MiB do not fit in 1 MiB.
  Ran full = tool_run(
      {"run", pid, "--", "dd", "if=/dev/zero", "of=/var/small/fill", "bs=64k", "count=32"});
  EXPECT_NE(full.status, 0);
  EXPECT_NE(full.err.find("No space left on device"), std::string::npos) << full.err;

  // The host's own /var and /tmp are untouched.
  EXPECT_FALSE(fs::exists("/var/small"));
  EXPECT_EQ(h.release(), 0);
}

TEST_F(SandboxTool, RunJoinsTheNamespacesAsked) {
  if (emulated_without_root()) GTEST_SKIP() << kNoUserNamespace;
  Holder priv = Holder::start_hold(*this, {"--device-network"});
  ASSERT_TRUE(priv.ok()) << priv.line << priv.err;
  ASSERT_GT(priv.device, 0) << priv.line;
  Holder shared = Holder::start_hold(*this, {"--host-network"});
  ASSERT_TRUE(shared.ok()) << shared.line << shared.err;

  const std::string caller_mnt = ns_of(-1, "mnt"), caller_net = ns_of(-1, "net");
  struct Case {
    std::string name;
    pid_t target;
    std::vector<std::string> flags;
    std::string mnt, net;
  } cases[] = {
      {"private", priv.pid, {}, ns_of(priv.pid, "mnt"), ns_of(priv.pid, "net")},
      {"network only", priv.pid, {"--network-only"}, caller_mnt, ns_of(priv.pid, "net")},
      {"device", priv.device, {}, ns_of(priv.pid, "mnt"), ns_of(priv.device, "net")},
      {"host network", shared.pid, {}, ns_of(shared.pid, "mnt"), caller_net},
  };
  EXPECT_NE(cases[0].mnt, caller_mnt);
  EXPECT_NE(cases[0].net, caller_net);
  EXPECT_NE(cases[2].net, cases[0].net);
  EXPECT_NE(cases[3].mnt, caller_mnt);
  for (const auto& c : cases) {
    std::vector<std::string> args = {"run", std::to_string(c.target)};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    args.insert(args.end(), {"--", "readlink", "/proc/self/ns/mnt", "/proc/self/ns/net"});
    Ran r = tool_run(args);
    EXPECT_EQ(r.status, 0) << c.name << ": " << r.err;
    EXPECT_EQ(r.out, c.mnt + "\n" + c.net + "\n") << c.name;
  }

  // The veth pair between the sandbox and the device, with their addresses.
  Ran host_side = tool_run({"run", std::to_string(priv.pid), "--", "ip", "-o", "-4", "addr", "show",
                            "dev", testing::Sandbox::kLinkName});
  EXPECT_NE(host_side.out.find(std::string(testing::Sandbox::kHostAddress) + "/24"),
            std::string::npos)
      << host_side.out << host_side.err;
  Ran device_side = tool_run({"run", std::to_string(priv.device), "--", "ip", "-o", "-4", "addr",
                              "show", "dev", testing::Sandbox::kDeviceLinkName});
  EXPECT_NE(device_side.out.find(std::string(testing::Sandbox::kDeviceAddress) + "/24"),
            std::string::npos)
      << device_side.out << device_side.err;
}

TEST_F(SandboxTool, RunReportsWhatKeptTheProgramFromStarting) {
  if (emulated_without_root()) GTEST_SKIP() << kNoUserNamespace;
  Holder h = Holder::start_hold(*this, {});
  ASSERT_TRUE(h.ok()) << h.line << h.err;
  const std::string pid = std::to_string(h.pid);
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string says;
  } cases[] = {
      {{"run", pid, "--", "/var/no-such-program"}, 127, "cannot run /var/no-such-program"},
      {{"run", pid, "--", "/var"}, 126, "cannot run /var"},
      {{"run", "2147483647", "--", "true"}, 125, "no sandbox with the process 2147483647"},
      // The program's own status comes through: `run` becomes the program.
      {{"run", pid, "--", "sh", "-c", "exit 7"}, 7, ""},
  };
  for (const auto& c : cases) {
    Ran r = tool_run(c.args);
    EXPECT_EQ(r.status, c.status) << c.says << ": " << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
  }
}

// Whether /proc/PID/net/tcp lists a socket listening on 127.0.0.1:`port`.
bool listens(pid_t pid, std::uint16_t port) {
  char local[48];
  std::snprintf(local, sizeof local, " 0100007F:%04X 00000000:0000 0A ", port);
  return slurp("/proc/" + std::to_string(pid) + "/net/tcp").find(local) != std::string::npos;
}

TEST_F(SandboxTool, SocketHandsOverASocketOfTheNetworkItRunsIn) {
  if (emulated_without_root()) GTEST_SKIP() << kNoUserNamespace;
  Holder h = Holder::start_hold(*this, {});
  ASSERT_TRUE(h.ok()) << h.line << h.err;
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  std::vector<std::string> args = {"run", std::to_string(h.pid), "--network-only", "--"};
  std::vector<std::string> socket = tool(
      {"socket", std::to_string(AF_INET), std::to_string(SOCK_STREAM | SOCK_CLOEXEC), "0"});
  args.insert(args.end(), socket.begin(), socket.end());
  fs::path err = work / "socket.err";
  int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  pid_t pid = start(tool(args), null, null, e, {}, pair[1]);
  ::close(pair[1]);
  ::close(e);
  ::close(null);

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
  EXPECT_EQ(wait_for(pid, 60s), 0) << slurp(err);
  cmsghdr* cm = CMSG_FIRSTHDR(&msg);
  ASSERT_TRUE(n == 1 && cm != nullptr && cm->cmsg_type == SCM_RIGHTS) << slurp(err);
  int fd;
  std::memcpy(&fd, CMSG_DATA(cm), sizeof(int));

  // It listens in the sandbox's network, not in the caller's.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
  ASSERT_EQ(::listen(fd, 1), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  std::uint16_t port = ntohs(addr.sin_port);
  EXPECT_TRUE(listens(h.pid, port));
  EXPECT_FALSE(listens(::getpid(), port));
  ::close(fd);
  EXPECT_EQ(h.release(), 0);
}

TEST_F(SandboxTool, HolderEndsWithItsStdinOrASignalAndTakesTheDeviceAlong) {
  if (emulated_without_root()) GTEST_SKIP() << kNoUserNamespace;
  for (bool by_signal : {false, true}) {
    Holder h = Holder::start_hold(*this, {"--device-network"});
    ASSERT_TRUE(h.ok()) << h.line << h.err;
    ASSERT_FALSE(gone(h.device));
    if (by_signal) {
      ::kill(h.pid, SIGTERM);
      EXPECT_EQ(h.wait(), 0) << "SIGTERM";
    } else {
      EXPECT_EQ(h.release(), 0) << "stdin closed";
    }
    // The holder reaps the device's holder before it ends.
    EXPECT_TRUE(gone(h.device)) << by_signal;
  }
}

TEST_F(SandboxTool, HolderDiesWithTheProcessThatStartedIt) {
  if (emulated_without_root()) GTEST_SKIP() << kNoUserNamespace;
  int in[2], out[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  // A shell starts the holder and is then killed; the test keeps the
  // holder's stdin open, so only the parent's death can end it.
  std::vector<std::string> hold = tool({"hold", "--device-network"});
  std::string script = "exec 3<&0; ";
  for (const auto& a : hold) script += "'" + a + "' ";
  script += "<&3 3<&- & wait";
  int err = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  pid_t shell = start({"sh", "-c", script}, in[0], out[1], err);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err);
  std::string line;
  char c;
  pollfd p{out[0], POLLIN, 0};
  while (::poll(&p, 1, 60000) > 0 && ::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
  ::close(out[0]);
  std::istringstream words(line);
  std::string word;
  pid_t holder = -1, device = -1;
  words >> word >> holder >> device;
  ASSERT_EQ(word, "ready") << line;
  ASSERT_GT(device, 0) << line;

  ::kill(shell, SIGKILL);
  EXPECT_TRUE(wait_for(shell, 10s));
  // Both become orphans, whose end their new parent sees.
  EXPECT_TRUE(ends_within(holder, 10s));
  EXPECT_TRUE(ends_within(device, 10s));
  ::close(in[1]);
}

TEST_F(SandboxTool, WorksWithoutRootThroughAUserNamespace) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  if (!std::string(TARN_PROGRAM_EMULATOR).empty()) {
    GTEST_SKIP() << "qemu-user runs threads of its own, and only a process without threads "
                    "can make a user namespace";
  }
  if (slurp("/proc/sys/user/max_user_namespaces") == "0\n" ||
      slurp("/proc/sys/kernel/unprivileged_userns_clone") == "0\n") {
    GTEST_SKIP() << "this kernel gives users no namespaces";
  }
  // The build may lie below a folder that nobody may enter (a clone in
  // root's home): the tool runs from a copy in the test's folder.
  fs::permissions(work, fs::perms(0755));
  fs::copy_file(program, work / "tarn_sandbox");
  fs::permissions(work / "tarn_sandbox", fs::perms(0755));
  program = (work / "tarn_sandbox").string();
  Holder h = Holder::start_hold(*this, {}, kNobody);
  if (h.line.empty() && h.err.empty()) GTEST_SKIP() << "nobody cannot run a program in /tmp";
  ASSERT_TRUE(h.ok()) << h.line << h.err;
  // Root inside, over fresh mounts of its own.
  Ran r = tool_run({"run", std::to_string(h.pid), "--", "sh", "-c",
                    "id -u; stat -c %a /tmp; stat -f -c %T /tmp; ip -o link show up"},
                   kNobody);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("0\n1777\ntmpfs\n1: lo: ")) << r.out;
  EXPECT_EQ(h.release(), 0);
}

}  // namespace
}  // namespace tarn
