// A sandbox of Linux namespaces for end-to-end tests.
//
// The daemon keeps its fixed paths (/var/mobile/..., /tmp/...) and its fixed
// port. A Sandbox gives a test its own mount namespace, with fresh tmpfs
// mounts over /var and /tmp, and its own network namespace with loopback up,
// so tests run the unchanged binaries in parallel without touching anything
// real. The namespaces are made and held by the program tarn_sandbox (its
// "hold" command), which scripts/demo and bench/ use as well; programs
// started with spawn() join them through its "run" command. The test sees
// the sandbox's files through /proc/<holder>/root (host()), and makes
// sockets inside it with socket().
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarn::testing {

class Sandbox {
 public:
  struct Options {
    // False keeps the host's network (for the demo, whose gateway the
    // person at the computer reaches); the mounts stay private either way.
    bool private_network = true;
    // A second network namespace, the device's, joined to the sandbox's by
    // a veth pair (kLinkName here, kDeviceLinkName there; kHostAddress and
    // kDeviceAddress on a /24), so that a test can take the device's network
    // away (ip link, nft) while both ends keep running. Programs started
    // with spawn_on_device() run there; the mounts are the same.
    bool device_network = false;
    // More tmpfs mounts, each "PATH:SIZE" as tarn_sandbox's --tmpfs takes
    // it ("/var/mobile/Documents:32m"): a small disk that a test can fill.
    std::vector<std::string> tmpfs = {};
    // Folders of this computer that stay visible inside even where the
    // sandbox's /var or /tmp would cover them (the build's programs are
    // kept always), for tests that run programs from elsewhere (the
    // Windows build, Wine's prefix).
    std::vector<std::filesystem::path> keep = {};
  };

  static constexpr const char* kLinkName = "tarn-gw";
  static constexpr const char* kDeviceLinkName = "tarn-dev";
  // TEST-NET-1 (RFC 5737): reaches nothing outside the sandbox's namespaces.
  static constexpr const char* kHostAddress = "192.0.2.1";
  static constexpr const char* kDeviceAddress = "192.0.2.2";

  class Process {
   public:
    pid_t pid() const { return pid_; }
    // Waits for the end; the exit status, 128 + signal number when a signal
    // ended it, or nothing when `timeout` passed first.
    std::optional<int> wait(std::chrono::milliseconds timeout);
    bool running();
    void kill(int signal);
    std::string stdout_text() const;
    std::string stderr_text() const;

   private:
    friend class Sandbox;
    pid_t pid_ = -1;
    std::optional<int> status_;
    std::filesystem::path out_, err_;
  };

  struct Output {
    int status;
    std::string out, err;
  };

  // How a program starts, beyond its arguments.
  struct SpawnOptions {
    std::string stdin_data = {};
    // Its file-creation mask (the test's own when unset).
    std::optional<mode_t> umask = {};
    // The user and group it runs as, with no supplementary groups (root when
    // unset). Only a sandbox made by root can switch: an unprivileged one
    // maps root alone (see can_switch_user).
    std::optional<uid_t> uid = {};
    std::optional<gid_t> gid = {};
  };

  Sandbox() : Sandbox(Options{}) {}
  explicit Sandbox(Options options);
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  // The host's view of a path inside the sandbox.
  std::filesystem::path host(const std::filesystem::path& inside) const;

  void write_file(const std::filesystem::path& inside, std::string_view content);
  std::optional<std::string> read_file(const std::filesystem::path& inside) const;
  void make_dirs(const std::filesystem::path& inside);

  // Starts a program inside the sandbox; its output goes to files the test
  // can read. The sandbox kills it at the end if it still runs.
  Process& spawn(const std::vector<std::string>& argv, std::string stdin_data = {});
  Process& spawn(const std::vector<std::string>& argv, SpawnOptions options);
  // Runs a program inside the sandbox to its end.
  Output run(const std::vector<std::string>& argv,
             std::chrono::milliseconds timeout = std::chrono::seconds(60),
             std::string stdin_data = {});
  Output run(const std::vector<std::string>& argv, SpawnOptions options,
             std::chrono::milliseconds timeout = std::chrono::seconds(60));

  // The same in the device's network namespace (Options::device_network).
  // A program name without a "/" is looked for in PATH (for ip, nft).
  Process& spawn_on_device(const std::vector<std::string>& argv, std::string stdin_data = {});
  Output run_on_device(const std::vector<std::string>& argv,
                       std::chrono::milliseconds timeout = std::chrono::seconds(60),
                       std::string stdin_data = {});

  // Replaces /etc/hosts for every program of the sandbox (a bind mount in
  // its mount namespace), so that names resolve through the system's
  // resolver to addresses the test chose.
  void set_hosts(std::string_view content);

  // Whether programs can run as other users than root (SpawnOptions::uid).
  bool can_switch_user() const { return !user_ns_; }

  // A socket made inside the sandbox's network namespace. The caller owns it.
  int socket(int domain, int type, int protocol = 0);
  // A TCP connection to 127.0.0.1:`port` inside the sandbox, retried until
  // something listens or `timeout` passes (-1).
  int connect_tcp(std::uint16_t port, std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // Waits until the file inside the sandbox contains `text`.
  bool wait_for_text(const std::filesystem::path& inside, std::string_view text,
                     std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Waits until the file's content satisfies `done`; returns the last content
  // read, so a failing test can show it.
  std::string wait_for_content(const std::filesystem::path& inside,
                               const std::function<bool(const std::string&)>& done,
                               std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  Process& spawn_in(bool device, const std::vector<std::string>& argv, SpawnOptions options);
  // The command line that runs what follows it (after a "--") inside the
  // namespaces of `target` (the holder's or the device's), with their
  // mounts or only their network.
  std::vector<std::string> enter(pid_t target, bool mounts) const;
  // nsenter(1)'s command line that joins them (see native_user_ns_).
  std::vector<std::string> nsenter(pid_t target, bool mounts) const;
  // A program to run as another user: one of the build's is copied into
  // the sandbox first (kept for its next run), since the build may lie
  // below a folder that only its owner can enter (a clone in root's home,
  // mode 0700), out of that user's reach.
  std::string reachable(const std::string& program);
  Options options_;
  // The "hold" process (its pid names the sandbox's namespaces) and the
  // pipe whose end tells it to let them go.
  pid_t holder_ = -1;
  int holder_pipe_ = -1;
  // The holder of the device's network namespace (a child of holder_).
  pid_t device_holder_ = -1;
  bool hosts_bound_ = false;
  bool user_ns_ = false;
  // The user namespace is made and joined by the host's unshare(1) and
  // nsenter(1) rather than by tarn_sandbox (a cross build run by a user
  // other than root: see the constructor).
  bool native_user_ns_ = false;
  std::filesystem::path work_;
  std::vector<std::unique_ptr<Process>> processes_;
};

// Where the tests find the programs they run, from the build.
std::string program_path(std::string_view name);

}  // namespace tarn::testing
