#include "tarn/base/platform/program.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __APPLE__
#include <mach-o/dyld.h>
#endif

#include <cerrno>
#include <cstdint>

extern char** environ;

namespace tarn::platform {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// What is kept of each output stream of a program run to its end.
constexpr std::size_t kMaxProgramOutput = 1 << 20;

// A pipe whose ends a program started meanwhile by another thread does not
// inherit (Darwin has no pipe2: there the flag follows at once).
int cloexec_pipe(int fds[2]) {
#ifdef __APPLE__
  if (::pipe(fds) != 0) return -1;
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
  return 0;
#else
  return ::pipe2(fds, O_CLOEXEC);
#endif
}

}  // namespace

std::vector<std::string> program_arguments(int argc, char** argv) {
  return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

long current_process_id() { return long(::getpid()); }

fs::path own_program_path() {
  std::error_code ec;
#ifdef __APPLE__
  char buf[4096];
  std::uint32_t size = sizeof buf;
  if (::_NSGetExecutablePath(buf, &size) != 0) return {};
  auto path = fs::canonical(buf, ec);
#else
  auto path = fs::read_symlink("/proc/self/exe", ec);
#endif
  return ec ? fs::path() : path;
}

ProgramOutput run_program(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  ProgramOutput result;
  int out[2], err[2];
  if (cloexec_pipe(out) != 0) return result;
  if (cloexec_pipe(err) != 0) {
    ::close(out[0]), ::close(out[1]);
    return result;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  if (rc != 0) {
    ::close(out[0]), ::close(err[0]);
    return result;
  }
  auto end = std::chrono::steady_clock::now() + limit;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open = 2;
  bool killed = false;
  while (open > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left <= 0ms) {
      ::kill(pid, SIGKILL);
      killed = true;
      break;
    }
    if (::poll(fds, 2, int(left.count())) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        if (sinks[i]->size() < kMaxProgramOutput) sinks[i]->append(buf, std::size_t(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) ::close(f.fd);
  }
  int raw = 0;
  while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
  }
  if (killed) {
    result.status = -1;
    result.err = "did not finish in time";
  } else if (WIFEXITED(raw)) {
    // posix_spawnp reports a program that is not there as status 127.
    result.status = WEXITSTATUS(raw) == 127 && result.err.empty() ? -1 : WEXITSTATUS(raw);
  } else {
    result.status = 128 + WTERMSIG(raw);
  }
  return result;
}

}  // namespace tarn::platform
