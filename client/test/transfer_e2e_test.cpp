// tarn ls, pull, push and photos against the real daemon in the namespace
// sandbox: trees both ways with their times, a link cut during a copy
// (the daemon killed, the copy killed), the camera roll copied twice.
#include "tarn/testing/sandbox.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <random>
#include <regex>
#include <thread>

namespace tarn {
namespace {

using namespace std::chrono_literals;
using testing::Sandbox;
using json = nlohmann::json;
namespace fs = std::filesystem;

const std::string kStorage = "/var/mobile/Library/local.tarn.daemon";
const std::string kLog = kStorage + "/daemon.log";
const std::string kDav = "/var/mobile/Media/dav";
const std::string kRoll = "/var/mobile/Media/DCIM";

std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937_64 gen(seed);
  std::string out(n, '\0');
  for (std::size_t i = 0; i + 8 <= n; i += 8) {
    auto v = gen();
    std::memcpy(out.data() + i, &v, 8);
  }
  return out;
}

struct TransferE2e : ::testing::Test {
  explicit TransferE2e(Sandbox::Options options = {}) : sandbox(options) {}
  Sandbox sandbox;
  Sandbox::Process* daemon = nullptr;
  bool on_device = false;

  void SetUp() override {
    ::setenv("XDG_CONFIG_HOME", "/tmp/config", 1);
    ::unsetenv("CLICOLOR_FORCE");
    sandbox.write_file(
        kStorage + "/mounts.json",
        R"({"Files": {"path": "/var/mobile/Media/dav"}, "Photos": {"preset": "photos"}})");
    sandbox.make_dirs(kDav);
    sandbox.make_dirs(kRoll + "/100APPLE");
  }
  void start_daemon() {
    std::vector<std::string> argv{testing::program_path("tarn_server")};
    daemon = on_device ? &sandbox.spawn_on_device(argv) : &sandbox.spawn(argv);
    ASSERT_TRUE(sandbox.wait_for_text(kLog, "listening on port 28988", 20s));
  }
  void restart_daemon() {
    daemon->kill(SIGKILL);
    ASSERT_TRUE(daemon->wait(10s));
    fs::remove(sandbox.host(kLog));
    start_daemon();
  }
  void pair(const std::string& ip = "127.0.0.1") {
    auto key = sandbox.run({testing::program_path("tarnctl"), "pubkey"});
    ASSERT_EQ(key.status, 0) << key.err;
    auto pubkey = key.out.substr(0, key.out.find_first_of("\r\n"));
    auto out = tarn({"import", "-", "--name", "phone"},
                    "ip = '" + ip + "'\nport = 28988\nhostname = 'sandbox'\npubkey = '" + pubkey +
                        "'\n");
    ASSERT_EQ(out.status, 0) << out.err;
  }
  Sandbox::Output tarn(std::vector<std::string> args, std::string input = {}) {
    args.insert(args.begin(), testing::program_path("tarn"));
    return sandbox.run(args, 120s, std::move(input));
  }
  json tarn_json(std::vector<std::string> args, int status = 0) {
    args.push_back("--json");
    auto out = tarn(args);
    EXPECT_EQ(out.status, status) << out.err;
    auto parsed = json::parse(out.out, nullptr, false);
    EXPECT_FALSE(parsed.is_discarded()) << out.out;
    return parsed;
  }
  void set_mtime(const std::string& inside, std::time_t when) {
    timespec times[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, sandbox.host(inside).c_str(), times, 0), 0) << inside;
  }
  std::time_t mtime(const std::string& inside) {
    struct stat st {};
    EXPECT_EQ(::stat(sandbox.host(inside).c_str(), &st), 0) << inside;
    return st.st_mtime;
  }
  std::string content(const std::string& inside) {
    return sandbox.read_file(inside).value_or("<missing>");
  }
  // The names in a folder inside the sandbox that are parts of a copy.
  std::vector<std::string> parts_in(const std::string& inside) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(sandbox.host(inside), ec)) {
      if (e.path().filename().string().starts_with(".tarn-")) out.push_back(e.path().string());
    }
    return out;
  }
  // The size of the one part in a folder, once it holds at least `least`.
  bool wait_for_part(const std::string& inside, std::uintmax_t least,
                     std::chrono::seconds limit = 30s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(sandbox.host(inside), ec)) {
        if (e.path().filename().string().starts_with(".tarn-") && e.file_size(ec) >= least)
          return true;
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
};

TEST_F(TransferE2e, TreesGoBothWaysWithTheirTimes) {
  const auto big = random_bytes(3 << 20, 1);
  sandbox.write_file(kDav + "/notes.txt", "notes\n");
  sandbox.make_dirs(kDav + "/trip/day 1");
  sandbox.write_file(kDav + "/trip/map #1.bin", big);
  sandbox.write_file(kDav + "/trip/day 1/Zoé.txt", "été\n");
  sandbox.write_file(kDav + "/trip/empty", "");
  set_mtime(kDav + "/notes.txt", 1600000000);
  set_mtime(kDav + "/trip/map #1.bin", 1600000100);
  set_mtime(kDav + "/trip/day 1/Zoé.txt", 1600000200);
  set_mtime(kDav + "/trip/empty", 1600000300);
  set_mtime(kDav + "/trip/day 1", 1600000400);
  start_daemon();
  pair();
  sandbox.make_dirs("/tmp/here");

  // A folder into a folder, and the times with it.
  auto pulled = tarn_json({"pull", "/Files/trip", "/tmp/here"});
  EXPECT_EQ(pulled["copied"], 3) << pulled.dump();
  EXPECT_EQ(pulled["failed"], 0) << pulled.dump();
  EXPECT_EQ(pulled["bytes"], big.size() + 6);  // "été\n" is 6 bytes
  EXPECT_EQ(content("/tmp/here/trip/map #1.bin"), big);
  EXPECT_EQ(content("/tmp/here/trip/day 1/Zoé.txt"), "été\n");
  EXPECT_EQ(content("/tmp/here/trip/empty"), "");
  EXPECT_EQ(mtime("/tmp/here/trip/map #1.bin"), 1600000100);
  EXPECT_EQ(mtime("/tmp/here/trip/day 1/Zoé.txt"), 1600000200);
  EXPECT_EQ(mtime("/tmp/here/trip/empty"), 1600000300);
  EXPECT_EQ(mtime("/tmp/here/trip/day 1"), 1600000400);
  EXPECT_TRUE(parts_in("/tmp/here").empty());

  // One file under another name; several into a folder; "phone:" names the device.
  auto one = tarn({"pull", "phone:/Files/notes.txt", "/tmp/here/renamed.txt"});
  EXPECT_EQ(one.status, 0) << one.err;
  EXPECT_NE(one.out.find("Copied 1 file (6 B)"), std::string::npos) << one.out;
  EXPECT_EQ(content("/tmp/here/renamed.txt"), "notes\n");
  EXPECT_EQ(mtime("/tmp/here/renamed.txt"), 1600000000);
  auto several = tarn({"pull", "/Files/notes.txt", "/Files/trip/empty", "/tmp/here/renamed.txt"});
  EXPECT_EQ(several.status, 1);
  EXPECT_NE(several.err.find("is not a folder: several files go into a folder"), std::string::npos)
      << several.err;
  auto missing = tarn({"pull", "/Files/nothing", "/tmp/here"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("/Files/nothing: the device answered 404"), std::string::npos)
      << missing.err;

  // And back: a new folder on the device, with the same times.
  set_mtime("/tmp/here/trip/map #1.bin", 1700000100);
  auto pushed = tarn_json({"push", "/tmp/here/trip", "/Files/back"});
  EXPECT_EQ(pushed["copied"], 3) << pushed.dump();
  EXPECT_EQ(pushed["folders_made"], 2) << pushed.dump();
  EXPECT_EQ(pushed["times_not_kept"], 0) << pushed.dump();
  EXPECT_EQ(content(kDav + "/back/map #1.bin"), big);
  EXPECT_EQ(content(kDav + "/back/day 1/Zoé.txt"), "été\n");
  EXPECT_EQ(content(kDav + "/back/empty"), "");
  EXPECT_EQ(mtime(kDav + "/back/map #1.bin"), 1700000100);
  EXPECT_EQ(mtime(kDav + "/back/day 1/Zoé.txt"), 1600000200);
  EXPECT_EQ(mtime(kDav + "/back/empty"), 1600000300);
  EXPECT_TRUE(parts_in(kDav).empty());

  // A file over one that is there, and into a folder that is there.
  sandbox.write_file("/tmp/here/renamed.txt", "changed\n");
  auto over = tarn({"push", "/tmp/here/renamed.txt", "/Files/notes.txt"});
  EXPECT_EQ(over.status, 0) << over.err;
  EXPECT_EQ(content(kDav + "/notes.txt"), "changed\n");
  auto into = tarn({"push", "/tmp/here/renamed.txt", "/tmp/here/trip/empty", "/Files/back/day 1"});
  EXPECT_EQ(into.status, 0) << into.err;
  EXPECT_EQ(content(kDav + "/back/day 1/renamed.txt"), "changed\n");
  EXPECT_EQ(content(kDav + "/back/day 1/empty"), "");
  auto nowhere = tarn({"push", "/tmp/here/renamed.txt", "/Files/no/such/folder"});
  EXPECT_EQ(nowhere.status, 1);
  EXPECT_NE(nowhere.err.find("/tmp/here/renamed.txt: the device answered 409"), std::string::npos)
      << nowhere.err;
}

TEST_F(TransferE2e, LsShowsFoldersAndFiles) {
  sandbox.make_dirs(kDav + "/sub");
  sandbox.write_file(kDav + "/b.txt", "12345");
  set_mtime(kDav + "/b.txt", 1600000000);
  start_daemon();
  pair();
  auto root = tarn({"ls"});
  EXPECT_EQ(root.status, 0) << root.err;
  EXPECT_NE(root.out.find("Files/"), std::string::npos) << root.out;
  EXPECT_NE(root.out.find("Photos/"), std::string::npos) << root.out;
  auto text = tarn({"ls", "/Files"});
  EXPECT_EQ(text.status, 0) << text.err;
  EXPECT_TRUE(std::regex_search(text.out, std::regex(R"(5 B  \d{4}-\d\d-\d\d \d\d:\d\d  b\.txt)")))
      << text.out;
  EXPECT_NE(text.out.find("sub/"), std::string::npos) << text.out;
  auto listed = tarn_json({"ls", "phone:/Files"});
  ASSERT_TRUE(listed.is_array()) << listed.dump();
  ASSERT_EQ(listed.size(), 2u) << listed.dump();
  EXPECT_EQ(listed[0]["name"], "b.txt");
  EXPECT_EQ(listed[0]["type"], "file");
  EXPECT_EQ(listed[0]["size"], 5);
  EXPECT_EQ(listed[0]["modified"], "2020-09-13T12:26:40Z");
  EXPECT_EQ(listed[1]["type"], "folder");
  auto missing = tarn({"ls", "/Files/none"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("cannot list /Files/none"), std::string::npos) << missing.err;
  auto bad = tarn({"ls", "Files"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.err.find("is not a device path"), std::string::npos) << bad.err;
  EXPECT_NE(bad.err.find("See 'tarn help ls'."), std::string::npos) << bad.err;
}

TEST_F(TransferE2e, TheCameraRollIsCopiedOnceAndThenOnlyWhatIsNew) {
  sandbox.make_dirs(kRoll + "/101APPLE");
  sandbox.write_file(kRoll + "/100APPLE/IMG_0001.JPG", random_bytes(200000, 2));
  sandbox.write_file(kRoll + "/100APPLE/IMG_0002.HEIC", random_bytes(300000, 3));
  sandbox.write_file(kRoll + "/101APPLE/IMG_1001.MOV", random_bytes(500000, 4));
  set_mtime(kRoll + "/101APPLE/IMG_1001.MOV", 1650000000);
  start_daemon();
  pair();
  auto first = tarn_json({"photos", "/tmp/pictures/phone"});
  EXPECT_EQ(first["copied"], 3) << first.dump();
  EXPECT_EQ(content("/tmp/pictures/phone/IMG_1001.MOV"), content(kRoll + "/101APPLE/IMG_1001.MOV"));
  EXPECT_EQ(mtime("/tmp/pictures/phone/IMG_1001.MOV"), 1650000000);
  auto again = tarn_json({"photos", "/tmp/pictures/phone"});
  EXPECT_EQ(again["copied"], 0) << again.dump();
  EXPECT_EQ(again["skipped"], 3) << again.dump();
  EXPECT_EQ(again["transferred"], 0) << again.dump();
  // A new picture, and one whose copy here was cut short.
  sandbox.write_file(kRoll + "/100APPLE/IMG_0003.JPG", "new");
  sandbox.write_file("/tmp/pictures/phone/IMG_0002.HEIC", "short");
  auto third = tarn({"photos", "/tmp/pictures/phone"});
  EXPECT_EQ(third.status, 0) << third.err;
  EXPECT_NE(third.out.find("Copied 2 files"), std::string::npos) << third.out;
  EXPECT_NE(third.out.find("2 there already"), std::string::npos) << third.out;
  EXPECT_EQ(content("/tmp/pictures/phone/IMG_0002.HEIC"),
            content(kRoll + "/100APPLE/IMG_0002.HEIC"));
}

TEST_F(TransferE2e, ScriptsReadTheListsAndShellsCompleteTheCommands) {
  start_daemon();
  pair();
  auto list = tarn_json({"list"});
  ASSERT_TRUE(list.is_array()) << list.dump();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["name"], "phone");
  EXPECT_EQ(list[0]["port"], 28988);
  EXPECT_EQ(list[0]["gateway_port"], 4918);
  ASSERT_EQ(tarn({"ls"}).status, 0);  // makes this computer's key
  auto status = tarn_json({"status"});
  ASSERT_TRUE(status["devices"].is_array()) << status.dump();
  EXPECT_EQ(status["devices"][0]["name"], "phone");
  EXPECT_TRUE(status["devices"][0]["gateway"].is_null()) << status.dump();  // no tarn connect runs
  EXPECT_EQ(status["devices"][0]["url"], "http://127.0.0.1:4918/");
  EXPECT_EQ(status["devices"][0]["accepts"], "yes")
      << status.dump();  // nobody is paired: the door is open
  EXPECT_TRUE(status["computer_key"]["fingerprint"].get<std::string>().starts_with("SHA256:"))
      << status.dump();

  // bash takes the script, and completes commands, options and devices.
  auto tarn_path = testing::program_path("tarn");
  auto complete = [&](const std::string& words, int cword) {
    auto script = "source <(" + tarn_path +
                  " completion bash) && complete -p tarn && COMP_WORDS=(" + words +
                  ") && COMP_CWORD=" + std::to_string(cword) +
                  " && _tarn && printf '%s\\n' \"${COMPREPLY[@]}\"";
    auto out = sandbox.run({"bash", "-c", script}, 20s);
    EXPECT_EQ(out.status, 0) << out.err;
    return out.out;
  };
  auto commands = complete("tarn pu", 1);
  EXPECT_NE(commands.find("complete -F _tarn tarn"), std::string::npos) << commands;
  EXPECT_NE(commands.find("\npull\npush\n"), std::string::npos) << commands;
  EXPECT_NE(complete("tarn connect ''", 2).find("\nphone\n"), std::string::npos);
  EXPECT_NE(complete("tarn pull ph", 2).find("\nphone:/\n"), std::string::npos);
  EXPECT_NE(complete("tarn pull --j", 2).find("\n--jobs\n"), std::string::npos);
  EXPECT_NE(complete("tarn completion ''", 2).find("\nbash\nzsh\nfish\n"), std::string::npos);
  // zsh and fish read theirs without a syntax error, where they are here.
  for (const std::string shell : {"zsh", "fish"}) {
    auto script = tarn_path + " completion " + shell + " > /tmp/completion && " + shell +
                  " -n /tmp/completion";
    auto out = sandbox.run(
        {"sh", "-c", "command -v " + shell + " >/dev/null || exit 77; " + script}, 20s);
    if (out.status == 77) continue;  // not installed
    EXPECT_EQ(out.status, 0) << shell << ": " << out.err;
  }
}

// The device in a network namespace of its own behind a veth pair whose
// rate is held down, so that a copy is still under way when the test cuts
// it.
struct CutTransferE2e : TransferE2e {
  CutTransferE2e()
      : TransferE2e(Sandbox::Options{.private_network = true, .device_network = true}) {}
  static constexpr std::size_t kSize = 24 << 20;
  // 24 MiB at 64 Mbit/s: three seconds.
  void SetUp() override {
    TransferE2e::SetUp();
    on_device = true;
    for (auto [ns, link] :
         {std::pair{true, Sandbox::kDeviceLinkName}, std::pair{false, Sandbox::kLinkName}}) {
      std::vector<std::string> tc{"tc",   "qdisc",  "add",   "dev",  link,      "root", "tbf",
                                  "rate", "64mbit", "burst", "64kb", "latency", "200ms"};
      auto out = ns ? sandbox.run_on_device(tc, 20s) : sandbox.run(tc, 20s);
      if (out.status != 0) GTEST_SKIP() << "tc cannot shape the sandbox's link: " << out.err;
    }
    start_daemon();
    pair(Sandbox::kDeviceAddress);
  }
};

TEST_F(CutTransferE2e, ADownloadGoesOnAfterTheDaemonDiesAndAfterItsOwnEnd) {
  const auto data = random_bytes(kSize, 5);
  sandbox.write_file(kDav + "/big.bin", data);
  set_mtime(kDav + "/big.bin", 1600000000);
  sandbox.make_dirs("/tmp/here");

  // The daemon dies under the download and comes back: the same run goes
  // on from what it had.
  auto& pull = sandbox.spawn(
      {testing::program_path("tarn"), "pull", "/Files/big.bin", "/tmp/here", "--json"});
  ASSERT_TRUE(wait_for_part("/tmp/here", 4 << 20)) << pull.stderr_text();
  restart_daemon();
  ASSERT_EQ(pull.wait(60s), 0) << pull.stderr_text();
  auto report = json::parse(pull.stdout_text());
  EXPECT_EQ(content("/tmp/here/big.bin"), data);
  EXPECT_EQ(mtime("/tmp/here/big.bin"), 1600000000);
  // What came before the cut was not fetched again (a piece of 256 KiB in
  // the air at most).
  EXPECT_LT(report["transferred"].get<std::uint64_t>(), kSize + (1u << 20)) << report.dump();
  EXPECT_TRUE(parts_in("/tmp/here").empty());

  // The run itself is killed; the next one goes on from its part.
  fs::remove(sandbox.host("/tmp/here/big.bin"));
  auto& killed = sandbox.spawn(
      {testing::program_path("tarn"), "pull", "/Files/big.bin", "/tmp/here"});
  ASSERT_TRUE(wait_for_part("/tmp/here", 4 << 20)) << killed.stderr_text();
  killed.kill(SIGKILL);
  ASSERT_TRUE(killed.wait(10s));
  auto again = tarn_json({"pull", "/Files/big.bin", "/tmp/here"});
  EXPECT_GE(again["resumed_from"].get<std::uint64_t>(), 4u << 20) << again.dump();
  // The rest, and only the rest, came this time.
  EXPECT_EQ(again["transferred"].get<std::uint64_t>() + again["resumed_from"].get<std::uint64_t>(),
            kSize)
      << again.dump();
  EXPECT_EQ(content("/tmp/here/big.bin"), data);
  EXPECT_TRUE(parts_in("/tmp/here").empty());
}

TEST_F(CutTransferE2e, TheBarShowsOnATerminalAndNowhereElse) {
  sandbox.write_file(kDav + "/big.bin", random_bytes(kSize, 8));
  sandbox.make_dirs("/tmp/here");
  auto tmux = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"tmux", "-S", "/tmp/tmux.sock"});
    return sandbox.run(args, 20s);
  };
  ASSERT_EQ(tmux({"new-session", "-d", "-s", "t", "-x", "100", "-y", "10",
                  testing::program_path("tarn") + " pull /Files/big.bin /tmp/here; sleep 30"})
                .status,
            0);
  // Share, bar, bytes of the total, rate, time left, files, the file in
  // flight with its share; within the pane's width. (The first frame has
  // no rate yet.)
  const std::regex full(
      R"(\d+% \[[#.]+\] [\d.]+ MB/24\.0 MB  [\d.]+ [KM]B/s  \d+:\d\d left  0/1 files · big\.bin \d+%)");
  std::string bar, screen;
  auto end = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < end && bar.empty()) {
    screen = tmux({"capture-pane", "-p", "-t", "t"}).out;
    std::smatch m;
    if (std::regex_search(screen, m, full)) bar = m[0];
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_FALSE(bar.empty()) << screen;
  EXPECT_LE(bar.size(), 100u + 8);  // the "·" takes three bytes
  end = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < end &&
         screen.find("Copied 1 file") == std::string::npos) {
    screen = tmux({"capture-pane", "-p", "-t", "t"}).out;
    std::this_thread::sleep_for(100ms);
  }
  (void)tmux({"kill-server"});
  EXPECT_NE(screen.find("Copied 1 file (24.0 MB)"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("left  "), std::string::npos) << "the bar stays after the end:\n" << screen;

  // Away from a terminal: the summary alone.
  auto quiet = tarn({"pull", "/Files/big.bin", "/tmp/here/again.bin"});
  EXPECT_EQ(quiet.status, 0) << quiet.err;
  EXPECT_EQ(quiet.err, "");
  EXPECT_NE(quiet.out.find("Copied 1 file"), std::string::npos) << quiet.out;
}

TEST_F(CutTransferE2e, AnUploadGoesOnAfterTheDaemonDiesAndAfterItsOwnEnd) {
  const auto data = random_bytes(kSize, 6);
  sandbox.write_file("/tmp/big.bin", data);
  set_mtime("/tmp/big.bin", 1600000000);

  auto& push = sandbox.spawn(
      {testing::program_path("tarn"), "push", "/tmp/big.bin", "/Files", "--json"});
  ASSERT_TRUE(wait_for_part(kDav, 4 << 20)) << push.stderr_text();
  restart_daemon();
  ASSERT_EQ(push.wait(60s), 0) << push.stderr_text();
  auto report = json::parse(push.stdout_text());
  EXPECT_EQ(content(kDav + "/big.bin"), data);
  EXPECT_EQ(mtime(kDav + "/big.bin"), 1600000000);
  // Only the bytes in flight at the cut went twice: the link's buffers and
  // windows, a few MiB, not the part the device had.
  EXPECT_LT(report["transferred"].get<std::uint64_t>(), kSize + (8u << 20)) << report.dump();
  EXPECT_TRUE(parts_in(kDav).empty());

  sandbox.write_file("/tmp/big.bin", random_bytes(kSize, 7));  // a new version replaces the old
  auto& killed = sandbox.spawn({testing::program_path("tarn"), "push", "/tmp/big.bin", "/Files"});
  ASSERT_TRUE(wait_for_part(kDav, 4 << 20)) << killed.stderr_text();
  killed.kill(SIGKILL);
  ASSERT_TRUE(killed.wait(10s));
  auto again = tarn_json({"push", "/tmp/big.bin", "/Files"});
  EXPECT_GE(again["resumed_from"].get<std::uint64_t>(), 2u << 20) << again.dump();
  EXPECT_EQ(content(kDav + "/big.bin"), content("/tmp/big.bin"));
  EXPECT_TRUE(parts_in(kDav).empty());
}

}  // namespace
}  // namespace tarn
