// The fixture of the end-to-end tests of tarn against the real daemon in
// the namespace sandbox: the daemon, tarn's commands, requests through the
// gateway.
#pragma once

#include "tarn/testing/sandbox.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace tarn::client_e2e {

using namespace std::chrono_literals;
using testing::Sandbox;

const std::string kStorage = "/var/mobile/Library/local.tarn.daemon";
const std::string kLog = kStorage + "/daemon.log";
const std::string kConfigHome = "/tmp/config";
const std::string kProfiles = kConfigHome + "/tarn";

struct Reply {
  int status = 0;
  std::string head, body;
};

struct ClientE2e : ::testing::Test {
  explicit ClientE2e(Sandbox::Options options = {}) : sandbox(options) {}
  Sandbox sandbox;
  Sandbox::Process* daemon = nullptr;

  void SetUp() override {
    // Inherited by the programs the sandbox starts; /tmp is the sandbox's.
    ::setenv("XDG_CONFIG_HOME", kConfigHome.c_str(), 1);
    ::unsetenv("CLICOLOR_FORCE");
  }

  void start_daemon(bool on_device = false) {
    std::vector<std::string> argv{testing::program_path("tarn_server")};
    daemon = on_device ? &sandbox.spawn_on_device(argv) : &sandbox.spawn(argv);
    ASSERT_TRUE(sandbox.wait_for_text(kLog, "listening on port 28988", 20s));
  }
  // A path mount "Files" with the given files, for the daemon to load at
  // its start.
  void files_mount(const std::vector<std::pair<std::string, std::string>>& files) {
    sandbox.write_file(kStorage + "/mounts.json",
                       R"({"Files": {"path": "/var/mobile/Media/dav"}})");
    sandbox.make_dirs("/var/mobile/Media/dav");
    for (const auto& [name, content] : files)
      sandbox.write_file("/var/mobile/Media/dav/" + name, content);
  }
  std::string daemon_key() {
    auto out = sandbox.run({testing::program_path("tarnctl"), "pubkey"});
    EXPECT_EQ(out.status, 0) << out.err;
    return out.out.substr(0, out.out.find_first_of("\r\n"));
  }
  Sandbox::Output tarn(std::vector<std::string> args, std::string input = {}) {
    args.insert(args.begin(), testing::program_path("tarn"));
    return sandbox.run(args, 60s, std::move(input));
  }
  void import(const std::string& name, const std::string& key, std::uint16_t port = 28988,
              const std::string& ip = "127.0.0.1", const std::string& hostname = "sandbox") {
    auto out = tarn({"import", "-", "--name", name},
                    "ip = '" + ip + "'\nport = " + std::to_string(port) + "\nhostname = '" +
                        hostname + "'\npubkey = '" + key + "'\n");
    ASSERT_EQ(out.status, 0) << out.err;
  }
  // Waits until the process's standard output matches; the first group.
  static std::string wait_for_output(Sandbox::Process& p, const std::string& pattern,
                                     std::chrono::milliseconds limit = 20s) {
    std::regex re(pattern);
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      std::smatch m;
      auto text = p.stdout_text();
      if (std::regex_search(text, m, re)) return m.size() > 1 ? m[1].str() : m[0].str();
      if (std::chrono::steady_clock::now() > end || !p.running()) return {};
      std::this_thread::sleep_for(20ms);
    }
  }
  static bool wait_for_error_text(Sandbox::Process& p, const std::string& text,
                                  std::chrono::milliseconds limit = 20s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (p.stderr_text().find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }
  // One request through the gateway, on a connection of its own; an
  // answer that does not end within `limit` is left unfinished.
  Reply request(std::uint16_t port, const std::string& method, const std::string& target,
                const std::string& extra = {}, std::chrono::seconds limit = 60s) {
    Reply r;
    int fd = sandbox.connect_tcp(port, 5s);
    EXPECT_GE(fd, 0);
    if (fd < 0) return r;
    timeval tv{static_cast<time_t>(limit.count()), 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string req = method + " " + target +
                      " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                      "\r\nConnection: close\r\n" + extra + "\r\n";
    EXPECT_EQ(::write(fd, req.data(), req.size()), ssize_t(req.size()));
    std::string all;
    char buf[16384];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) all.append(buf, std::size_t(n));
    ::close(fd);
    auto split = all.find("\r\n\r\n");
    if (split == std::string::npos || all.size() < 12) return r;
    r.status = std::atoi(all.c_str() + 9);
    r.head = all.substr(0, split);
    r.body = all.substr(split + 4);
    return r;
  }
  Sandbox::Process& connect(const std::string& name, std::uint16_t& port,
                            std::vector<std::string> extra = {}) {
    std::vector<std::string> argv{testing::program_path("tarn"), "connect", name, "--listen",
                                  "127.0.0.1:0"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto& p = sandbox.spawn(argv);
    auto text = wait_for_output(p, R"(http://127\.0\.0\.1:(\d+)/)");
    EXPECT_FALSE(text.empty()) << p.stderr_text();
    port = text.empty() ? 0 : std::uint16_t(std::stoi(text));
    return p;
  }
};

}  // namespace tarn::client_e2e
