// tarn.exe, the Windows build, under Wine against the real daemon (this
// build's tarn_server) in the namespace sandbox: a configuration imported,
// the gateway on 127.0.0.1 passing litmus and moving a 16 MiB file each
// way whole, and pairing through the QR code it draws.
#include "support/screen_qr.hpp"
#include "tarn/config/pairing.hpp"
#include "tarn/testing/sandbox.hpp"

#include <gtest/gtest.h>

#include <unistd.h>
#include <csignal>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <thread>

namespace tarn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Sandbox;

const std::string kStorage = "/var/mobile/Library/local.tarn.daemon";
const std::string kLog = kStorage + "/daemon.log";
const std::string kFiles = "/var/mobile/Media/dav";
// Each way, per the transfers a person makes: large enough to take many
// windows and tunnel frames.
constexpr std::size_t kBigFile = 16u << 20;
// Wine takes seconds to start a program the first time in a prefix.
constexpr auto kWineStart = 60s;

const fs::path kWindowsBin = TARN_WINDOWS_BIN_DIR;
const fs::path kWineRun = TARN_WINE_RUN;
const fs::path kLitmus = TARN_LITMUS_SCRIPT;

Sandbox::Options with_windows_folders(const fs::path& prefix_root) {
  Sandbox::Options options;
  options.keep = {kWindowsBin, kWineRun.parent_path(), prefix_root, kLitmus.parent_path()};
  return options;
}

// Every test has a Wine prefix of its own beside the build, made ready
// outside the sandbox (no Wine runs there) and used only inside it.
fs::path prefix_root() { return fs::path(TARN_PROGRAM_DIR).parent_path() / "wine-e2e"; }

struct WindowsE2e : ::testing::Test {
  fs::path prefix = prefix_root() /
                    (std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) +
                     "-" + std::to_string(::getpid()));
  std::optional<Sandbox> sandbox;

  void SetUp() override {
    if (!fs::exists(kWindowsBin / "tarn.exe")) {
      GTEST_SKIP() << "no Windows build (cmake --preset windows) in " << kWindowsBin;
    }
    if (std::system("command -v wine >/dev/null 2>&1") != 0)
      GTEST_SKIP() << "Wine is not installed";
    fs::remove_all(prefix);
    fs::create_directories(prefix_root());
    ::setenv("WINEPREFIX", prefix.c_str(), 1);
    ASSERT_EQ(std::system((kWineRun.string() + " --prefix-only").c_str()), 0);
    sandbox.emplace(with_windows_folders(prefix_root()));
  }
  void TearDown() override {
    sandbox.reset();
    std::error_code ignored;
    fs::remove_all(prefix, ignored);
  }

  std::vector<std::string> tarn_argv(std::vector<std::string> args) {
    args.insert(args.begin(), {kWineRun.string(), (kWindowsBin / "tarn.exe").string()});
    return args;
  }
  Sandbox::Output tarn(std::vector<std::string> args, std::string input = {}) {
    return sandbox->run(tarn_argv(std::move(args)), kWineStart, std::move(input));
  }
  void start_daemon() {
    sandbox->spawn({testing::program_path("tarn_server")});
    ASSERT_TRUE(sandbox->wait_for_text(kLog, "listening on port 28988", 20s));
  }
  std::string daemon_key() {
    auto out = sandbox->run({testing::program_path("tarnctl"), "pubkey"});
    EXPECT_EQ(out.status, 0) << out.err;
    return out.out.substr(0, out.out.find_first_of("\r\n"));
  }
  // The profiles' folder in the prefix: %APPDATA%\tarn of Wine's user.
  std::optional<fs::path> profile_file(const std::string& name) {
    for (const auto& user : fs::directory_iterator(prefix / "drive_c" / "users")) {
      auto p = user.path() / "AppData" / "Roaming" / "tarn" / (name + ".toml");
      if (fs::exists(p)) return p;
    }
    return std::nullopt;
  }
  static std::string wait_for_output(Sandbox::Process& p, const std::string& pattern,
                                     std::chrono::milliseconds limit = kWineStart) {
    std::regex re(pattern);
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      std::smatch m;
      auto text = p.stdout_text();
      if (std::regex_search(text, m, re)) return m.size() > 1 ? m[1].str() : m[0].str();
      if (std::chrono::steady_clock::now() > end || !p.running()) return {};
      std::this_thread::sleep_for(50ms);
    }
  }
  std::uint16_t connect(const std::string& name, Sandbox::Process*& process) {
    process = &sandbox->spawn(tarn_argv({"connect", name, "--listen", "127.0.0.1:0"}));
    auto port = wait_for_output(*process, R"(http://127\.0\.0\.1:(\d+)/)");
    EXPECT_FALSE(port.empty()) << process->stderr_text();
    return port.empty() ? 0 : std::uint16_t(std::stoi(port));
  }
  // curl inside the sandbox, the body to `output`: the answer's status.
  int curl(const std::vector<std::string>& args, const std::string& output = "/dev/null") {
    std::vector<std::string> argv{"curl", "-sS",          "-o",         output,
                                  "-w",   "%{http_code}", "--max-time", "120"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto out = sandbox->run(argv, 180s);
    EXPECT_EQ(out.status, 0) << out.err;
    return std::atoi(out.out.c_str());
  }
};

std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937_64 random(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = char(random());
  return out;
}

TEST_F(WindowsE2e, AnImportedDeviceIsServedPassesLitmusAndMovesBigFilesWhole) {
  sandbox->write_file(kStorage + "/mounts.json", R"({"Files": {"path": "/var/mobile/Media/dav"}})");
  sandbox->make_dirs(kFiles);
  const auto down = random_bytes(kBigFile, 1);
  sandbox->write_file(kFiles + "/down.bin", down);
  start_daemon();

  auto imported = tarn({"import", "-", "--name", "device"},
                       "ip = '127.0.0.1'\nport = 28988\nhostname = 'sandbox'\npubkey = '" +
                           daemon_key() + "'\n");
  ASSERT_EQ(imported.status, 0) << imported.err;
  EXPECT_NE(imported.out.find("Added 'device'"), std::string::npos) << imported.out;
  ASSERT_TRUE(profile_file("device")) << "no profile under %APPDATA%\\tarn";

  Sandbox::Process* gateway = nullptr;
  auto port = connect("device", gateway);
  ASSERT_NE(port, 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
  // Windows users are told about Explorer and the WebDAV client's limit.
  EXPECT_NE(gateway->stdout_text().find("net use T: " + url), std::string::npos)
      << gateway->stdout_text();
  EXPECT_NE(gateway->stdout_text().find("FileSizeLimitInBytes"), std::string::npos);

  auto litmus = sandbox->run({kLitmus.string(), url + "Files/"}, 600s);
  EXPECT_EQ(litmus.status, 0) << litmus.out << litmus.err;
  EXPECT_NE(litmus.out.find("tests passed, no warnings"), std::string::npos) << litmus.out;

  const auto up = random_bytes(kBigFile, 2);
  sandbox->write_file("/tmp/up.bin", up);
  EXPECT_EQ(curl({"-T", "/tmp/up.bin", url + "Files/up.bin"}), 201);
  EXPECT_TRUE(sandbox->read_file(kFiles + "/up.bin") == up) << "the upload did not arrive whole";
  EXPECT_EQ(curl({url + "Files/down.bin"}, "/tmp/down.bin"), 200);
  EXPECT_TRUE(sandbox->read_file("/tmp/down.bin") == down) << "the download did not arrive whole";

  auto status = tarn({"status"});
  EXPECT_EQ(status.status, 0) << status.err;
  EXPECT_NE(status.out.find("connected"), std::string::npos) << status.out;
  EXPECT_NE(status.out.find(url), std::string::npos) << status.out;

  // Ctrl-C (Wine hands SIGINT to the program as a console Ctrl-C).
  gateway->kill(SIGINT);
  EXPECT_EQ(gateway->wait(30s), 130) << gateway->stderr_text();
  EXPECT_NE(gateway->stderr_text().find("Stopping."), std::string::npos) << gateway->stderr_text();
}

TEST_F(WindowsE2e, PairingThroughTheQrCodeSavesTheDevicesKey) {
  start_daemon();
  auto& pair = sandbox->spawn(
      tarn_argv({"pair", "--address", "127.0.0.1", "--timeout", "120", "--name", "phone"}));
  auto code = wait_for_output(pair, R"((TA42~[A-Za-z0-9_-]+))");
  ASSERT_FALSE(code.empty()) << pair.stdout_text() << pair.stderr_text();
  // The code as the phone's camera reads it off the screen.
  std::vector<std::string> drawing;
  std::istringstream lines(pair.stdout_text());
  for (std::string line; std::getline(lines, line);) {
    if (line.find("\u2580") != std::string::npos || line.find("\u2584") != std::string::npos ||
        line.find("\u2588") != std::string::npos) {
      drawing.push_back(line);
    }
  }
  EXPECT_EQ(testing::decode_qr(drawing), code) << pair.stdout_text();

  auto handed = sandbox->run({testing::program_path("tarnctl"), "pair", code});
  ASSERT_EQ(handed.status, 0) << handed.err;
  ASSERT_EQ(pair.wait(60s), 0) << pair.stderr_text();
  auto file = profile_file("phone");
  ASSERT_TRUE(file) << "no profile under %APPDATA%\\tarn";
  std::ifstream in(*file);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto saved = config::ConnectionConfig::from_toml(text);
  ASSERT_TRUE(saved) << text;
  EXPECT_EQ(saved->pubkey, daemon_key());
  EXPECT_EQ(saved->ip, "127.0.0.1");

  Sandbox::Process* gateway = nullptr;
  auto port = connect("phone", gateway);
  ASSERT_NE(port, 0);
  EXPECT_EQ(curl({"http://127.0.0.1:" + std::to_string(port) + "/no-such-mount/file"}), 404);
}

}  // namespace
}  // namespace tarn
