#include "tarn/daemon/control_socket.hpp"

#include "tarn/testing/log_capture.hpp"
#include "tarn/testing/temp_dir.hpp"

#include <gtest/gtest.h>
#include <boost/asio/steady_timer.hpp>

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>
#include <vector>

namespace tarn::daemon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A blocking client: sends `request` (then shuts down its sending side when
// asked) and reads the reply to the end of the stream.
struct Client {
  int fd;
  explicit Client(const fs::path& path) {
    fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    for (int i = 0; i < 500; ++i) {
      if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return;
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "cannot connect";
  }
  ~Client() { ::close(fd); }
  void send(std::string_view bytes) {
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
  }
  void shutdown_send() { ::shutdown(fd, SHUT_WR); }
  std::string reply() {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, n);
    return out;
  }
};

struct IpcServerTest : ::testing::Test {
  testing::LogCapture& capture = testing::LogCapture::install();
  std::optional<tarn::testing::TempDir> tmp;
  fs::path dir, socket_path;
  rt::Runtime runtime{2, 1};
  std::vector<std::string> seen;  // requests the runner got, in order
  std::mutex m;
  std::atomic<bool> hold_first{false}, release{false};

  void SetUp() override {
    capture.clear();
    dir = tmp.emplace("ipc").path();
    socket_path = dir / "control.sock";
  }
  void TearDown() override { tmp.reset(); }

  void start(IpcLimits limits = {}) {
    CommandRunner run = [this](std::string request) -> Task<Result<std::string>> {
      {
        std::lock_guard g(m);
        seen.push_back(request);
      }
      if (request == "slow") {
        asio::steady_timer t(co_await asio::this_coro::executor);
        while (!release.load()) {
          t.expires_after(5ms);
          co_await t.async_wait(asio::use_awaitable);
        }
        co_return std::string(1 << 20, 'x');  // more than the socket buffers hold
      }
      if (request == "big") co_return std::string(1 << 20, 'y');
      if (request == "fail")
        co_return Error::msg("inner cause").context("failed to list app bundles");
      co_return "reply to " + request;
    };
    rt::spawn_logged(runtime.executor(), unix_server(socket_path, run, limits),
                     "unix socket IPC errored");
  }
};

TEST_F(IpcServerTest, FramesRequestsAtTheFirstNulOrTheLastByte) {
  // An ordinary file at the socket's path would make bind fail, so a reply here also shows that
  // the server removed it first.
  std::ofstream(socket_path) << "stale socket file from an earlier run";
  start();
  struct Case {
    // The cases give explicit lengths because a plain literal would be cut at its first NUL:
    // "pubkey", NUL and "more bytes" are 6 + 1 + 10 = 17.
    std::string sent;
    // Needed where no NUL is sent: the end of the stream is then what tells the server that the
    // request is over.
    bool shutdown;
    std::string reply;
  } cases[] = {
      {std::string("pubkey\0more bytes", 17), false, "reply to pubkey"},
      {"pubkey", true, "reply to pubke"},  // no NUL: the last byte is dropped
      {std::string("reload-mounts\n\0", 15), false, "reply to reload-mounts\n"},
      {std::string("\0", 1), false, "reply to "},
  };
  for (const auto& c : cases) {
    Client client(socket_path);
    client.send(c.sent);
    if (c.shutdown) client.shutdown_send();
    EXPECT_EQ(client.reply(), c.reply);
  }
}

TEST_F(IpcServerTest, FailuresLogTheOutermostMessageAndSendNothing) {
  start();
  {
    Client client(socket_path);
    client.send(std::string("\xff\xfe\0", 3));
    EXPECT_EQ(client.reply(), "");
  }
  {
    Client client(socket_path);
    client.send(std::string("fail\0", 5));
    EXPECT_EQ(client.reply(), "");
  }
  {
    Client empty(socket_path);  // closes before sending anything
    empty.shutdown_send();
    EXPECT_EQ(empty.reply(), "");
  }
  {
    Client client(socket_path);
    client.send(std::string(kMaxRequest + 10, 'a'));
    EXPECT_EQ(client.reply(), "");
  }
  Client next(socket_path);
  next.send(std::string("pubkey\0", 7));
  EXPECT_EQ(next.reply(), "reply to pubkey");

  auto errors = capture.find("processing IPC reply errored: ", log::Level::Error);
  ASSERT_EQ(errors.size(), 3u);
  EXPECT_EQ(errors[0].message,
            "processing IPC reply errored: failed to convert replied string to UTF-8");
  EXPECT_EQ(errors[1].message, "processing IPC reply errored: failed to list app bundles");
  EXPECT_EQ(errors[2].message.rfind("processing IPC reply errored: request longer than", 0), 0u);
  EXPECT_EQ(errors[0].target, kIpcTarget);
  std::lock_guard g(m);
  EXPECT_EQ(seen, (std::vector<std::string>{"fail", "pubkey"}));
}

TEST_F(IpcServerTest, ClientGoneBeforeTheReplyIsLoggedAndTheServerGoesOn) {
  start();
  {
    Client client(socket_path);
    client.send(std::string("slow\0", 5));
    std::this_thread::sleep_for(50ms);
  }  // closed while the command runs
  // Set only after the client has closed, so the command cannot finish while there is still
  // someone to read its reply.
  release = true;
  ASSERT_TRUE(capture.wait_for("IPC response errored: ", 5s));
  Client next(socket_path);
  next.send(std::string("pubkey\0", 7));
  EXPECT_EQ(next.reply(), "reply to pubkey");
}

TEST_F(IpcServerTest, ClientsAreServedOneAfterAnother) {
  start();
  Client first(socket_path);
  first.send(std::string("slow\0", 5));
  std::this_thread::sleep_for(30ms);
  Client second(socket_path);
  second.send(std::string("quick\0", 6));
  // The second client's connect and write succeed through the listen backlog without an accept.
  // The pause gives a server that worked in parallel time to run "quick" and be caught.
  std::this_thread::sleep_for(100ms);
  {
    std::lock_guard g(m);
    EXPECT_EQ(seen, std::vector<std::string>{"slow"}) << "the second ran before the first ended";
  }
  release = true;
  // The first reply must be drained before the second is read: it is 1,048,576 bytes, and the
  // server cannot finish writing it, or turn to the next client, until someone reads.
  EXPECT_EQ(first.reply().size(), 1u << 20);
  EXPECT_EQ(second.reply(), "reply to quick");
}

TEST_F(IpcServerTest, UnremovableStaleFileEndsTheServer) {
  fs::create_directories(socket_path / "child");  // a non-empty directory cannot be removed
  start();
  ASSERT_TRUE(capture.wait_for("unix socket IPC errored", 5s));
  auto records = capture.find("unix socket IPC errored");
  EXPECT_EQ(
      records[0].message.rfind(
          "unix socket IPC errored\n\nCaused by:\n    0: failed to delete previous socket! is "
          "the server still running?\n    1: ",
          0),
      0u)
      << records[0].message;
}

TEST_F(IpcServerTest, AClientThatStallsIsLetGoAndTheNextIsServed) {
  IpcLimits limits;
  limits.request_deadline = 300ms;
  limits.reply_deadline = 300ms;
  start(limits);
  {
    // Part of a request, then nothing: closed after the request deadline,
    // while the next client waits in the backlog. The clock starts before
    // the connection, so that it cannot start after the server's deadline.
    auto begun = std::chrono::steady_clock::now();
    Client silent(socket_path);
    silent.send("pub");
    Client next(socket_path);
    next.send(std::string("pubkey\0", 7));
    EXPECT_EQ(silent.reply(), "");
    EXPECT_GE(std::chrono::steady_clock::now() - begun, 300ms);
    EXPECT_EQ(next.reply(), "reply to pubkey");
  }
  {
    // A reply larger than the socket's buffers that the client never reads:
    // let go after the reply deadline.
    Client stuck(socket_path);
    stuck.send(std::string("big\0", 4));
    ASSERT_TRUE(capture.wait_for("IPC response errored: timed out", 10s));
    Client next(socket_path);
    next.send(std::string("pubkey\0", 7));
    EXPECT_EQ(next.reply(), "reply to pubkey");
  }
  EXPECT_EQ(
      capture.find("processing IPC reply errored: request timed out", log::Level::Error).size(),
      1u);
}

// The lowest descriptor number not in use: a limit of that many leaves no
// descriptor to open (the limit is on numbers, not on a count).
rlim_t lowest_free_descriptor() {
  // dup returns the lowest free number. With 0 to 11 in use it gives 12, and a limit of 12 then
  // allows only the numbers 0 to 11.
  int probe = ::dup(0);
  ::close(probe);
  return static_cast<rlim_t>(probe);
}

// Takes every descriptor below the limit that is free, and holds them. A
// limit at the lowest free number alone is not enough: other threads open
// descriptors of their own for a moment (the sanitizers probe memory
// through a pipe), so the lowest free one may have been busy when it was
// looked for and be free by the time the server accepts. Taken until none
// has come free for 10 ms.
std::vector<int> take_free_descriptors() {
  std::vector<int> taken;
  for (int quiet = 0; quiet < 5;) {
    int fd = ::dup(0);
    if (fd >= 0) {
      taken.push_back(fd);
      quiet = 0;
      continue;
    }
    ++quiet;
    std::this_thread::sleep_for(2ms);
  }
  return taken;
}

// User plus system time of the whole process, so the work of the server's runtime threads is
// included.
double cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto s = [](timeval t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return s(usage.ru_utime) + s(usage.ru_stime);
}

TEST_F(IpcServerTest, AnAcceptThatFailsForWantOfDescriptorsIsTriedAgain) {
  IpcLimits limits;
  limits.accept_pause_first = 5ms;
  limits.accept_pause_most = 40ms;
  start(limits);
  {
    Client warm(socket_path);  // the server listens
    warm.send(std::string("x\0", 2));
    EXPECT_EQ(warm.reply(), "reply to x");
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  rlimit saved{};
  ::getrlimit(RLIMIT_NOFILE, &saved);
  // No descriptor left for the server's accept.
  rlimit tight = saved;
  tight.rlim_cur = lowest_free_descriptor();
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  std::vector<int> held = take_free_descriptors();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket_path.c_str(), sizeof addr.sun_path - 1);
  int connected = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  bool failed = capture.wait_for("failed to accept a connection", 5s);
  double before = cpu_seconds();
  std::this_thread::sleep_for(500ms);
  double spent = cpu_seconds() - before;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  for (int fd : held) ::close(fd);
  ASSERT_EQ(connected, 0);
  ASSERT_TRUE(failed);
  // Pausing, not spinning (a spinning loop burns the whole half second).
  EXPECT_LT(spent, 0.25);
  ASSERT_EQ(::write(fd, "pubkey", 7), 7);
  std::string reply;
  char buf[256];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) reply.append(buf, n);
  ::close(fd);
  EXPECT_EQ(reply, "reply to pubkey");
  auto failures = capture.find("failed to accept a connection", log::Level::Error);
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].message,
            "failed to accept a connection: Too many open files (os error 24); trying again");
  EXPECT_EQ(capture.find("accepting connections again after", log::Level::Info).size(), 1u);
}

}  // namespace
}  // namespace tarn::daemon
