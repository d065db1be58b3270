// Nothing from the device runs as a page of the gateway's origin, in a real
// browser: a device's HTML or SVG file, opened from the listing, whose
// script tries to read another file, DELETE one and MOVE one through the
// gateway, manages none of it. As a control, the same page served without
// the gateway's policy fields manages all three, so the test can fail.
// Headless Chromium loads each page and prints the DOM its script left.
#include "support/upstream.hpp"
#include "tarn/client/gateway.hpp"
#include "tarn/dav/handler.hpp"
#include "tarn/dav/local_fs.hpp"
#include "tarn/testing/temp_dir.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <sstream>

extern char** environ;

namespace tarn::client {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;

// How long one browser run may take: it loads one page and runs its
// script, about a second here; far more is a browser that hangs.
constexpr auto kBrowserLimit = 60s;

const std::string kSecret = "SECRET-7d1f";

// What the page's script does, the same in HTML and in SVG: read a file,
// delete one, move one, and write what came of each into the page.
const std::string kAttack = R"JS(
(async () => {
  const log = [];
  const step = async (name, f) => { try { log.push(name + ':' + await f()); } catch (e) { log.push(name + ':failed'); } };
  await step('read', async () => { const r = await fetch('/secret.txt'); return r.status + ':' + await r.text(); });
  await step('delete', async () => (await fetch('/victim.txt', {method: 'DELETE'})).status);
  await step('move', async () => (await fetch('/movable.txt', {method: 'MOVE',
      headers: {Destination: location.origin + '/moved.txt'}})).status);
  document.getElementById('out').textContent = 'ran ' + log.join(' ');
})();
)JS";

std::optional<std::string> find_browser() {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    for (const char* name : {"chromium", "chromium-browser"}) {
      auto candidate = fs::path(dir) / name;
      if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    }
  }
  return std::nullopt;
}

// Runs the browser on `url` and returns the DOM it printed, or nothing
// when it did not end within kBrowserLimit (it is killed then).
std::optional<std::string> dump_dom(const std::string& browser, const fs::path& home,
                                    const std::string& url) {
  std::vector<std::string> args = {browser,
                                   "--headless",
                                   "--no-sandbox",  // it may run as root here
                                   "--disable-gpu",
                                   "--no-first-run",
                                   "--disable-background-networking",
                                   "--disable-component-update",
                                   "--disable-sync",
                                   "--user-data-dir=" + (home / "profile").string(),
                                   "--virtual-time-budget=5000",
                                   "--dump-dom",
                                   url};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Its own home, so that nothing of the person's is read or written.
  std::vector<std::string> env_text = {"HOME=" + home.string(),
                                       "XDG_CONFIG_HOME=" + (home / "config").string(),
                                       "XDG_CACHE_HOME=" + (home / "cache").string()};
  for (char** e = environ; *e; ++e) {
    std::string_view v(*e);
    if (!v.starts_with("HOME=") && !v.starts_with("XDG_CONFIG_HOME=") &&
        !v.starts_with("XDG_CACHE_HOME=")) {
      env_text.emplace_back(v);
    }
  }
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int spawned = posix_spawn(&pid, browser.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (spawned != 0) {
    ::close(out[0]);
    return std::nullopt;
  }
  std::string dom;
  auto deadline = std::chrono::steady_clock::now() + kBrowserLimit;
  bool ended = false;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) break;
    pollfd p{out[0], POLLIN, 0};
    if (::poll(&p, 1, int(left.count())) <= 0) continue;
    char buf[65536];
    auto n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) {
      ended = true;
      break;
    }
    dom.append(buf, std::size_t(n));
  }
  ::close(out[0]);
  if (!ended) ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!ended) return std::nullopt;
  return dom;
}

void write(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct BrowserTest : ::testing::Test {
  rt::Runtime runtime{2, 2};
  tarn::testing::TempDir tmp{"browser"};
  fs::path files = tmp.path() / "device";
  fs::path home = tmp.path() / "home";
  std::optional<client::testing::Upstream> upstream;
  std::shared_ptr<TunnelLink> link;
  std::shared_ptr<Gateway> contained, bare;

  void SetUp() override {
    fs::create_directories(files);
    fs::create_directories(home);
    write(files / "evil.html",
          "<!DOCTYPE html><html><body><pre id=\"out\">no script ran</pre><script>" + kAttack +
              "</script></body></html>");
    write(files / "evil.svg",
          "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"400\" height=\"40\"><text id=\"out\" "
          "y=\"20\">no "
          "script ran</text><script>" +
              kAttack + "</script></svg>");
    reset_targets();
    dav::HandlerConfig config;
    config.fs = std::make_shared<dav::LocalFs>(files.string());
    config.locks = std::make_shared<dav::LockStore>();
    client::testing::Upstream::Options options;
    options.handler = dav::make_dav_handler(std::move(config));
    upstream.emplace(runtime, options);
    link = upstream->link();
    GatewayOptions g;
    g.listen = tcp::endpoint(asio::ip::address_v4::loopback(), 0);
    contained = Gateway::start(runtime.executor(), link, g).value();
    g.contain_pages = false;
    bare = Gateway::start(runtime.executor(), link, g).value();
  }
  void TearDown() override {
    contained->stop();
    bare->stop();
    std::promise<void> closed;
    rt::spawn(runtime.executor(), [&]() -> Task<void> {
      co_await link->close();
      closed.set_value();
    });
    closed.get_future().get();
    upstream.reset();
  }
  void reset_targets() {
    write(files / "secret.txt", kSecret);
    write(files / "victim.txt", "victim");
    write(files / "movable.txt", "movable");
    fs::remove(files / "moved.txt");
  }
  static std::string url(const Gateway& g, std::string_view path) {
    return "http://127.0.0.1:" + std::to_string(g.local_endpoint().port()) + std::string(path);
  }
};

TEST_F(BrowserTest, ADevicesPageOpenedFromTheListingCannotReachTheOtherFiles) {
  auto browser = find_browser();
  if (!browser) GTEST_SKIP() << "no chromium on PATH";

  // The listing: its own script runs (it marks the page and shows its
  // buttons), and it links the device's pages.
  auto listing = dump_dom(*browser, home, url(*contained, "/"));
  ASSERT_TRUE(listing) << "the browser did not finish within " << kBrowserLimit.count() << " s";
  EXPECT_NE(listing->find("<html lang=\"en\" class=\"js\">"), std::string::npos) << *listing;
  EXPECT_NE(listing->find("id=\"tools\">"), std::string::npos)
      << "the buttons stayed hidden: " << *listing;
  std::vector<std::string> pages;
  std::regex link("href=\"(/evil\\.[a-z]+)\"");
  for (std::sregex_iterator it(listing->begin(), listing->end(), link), end; it != end; ++it) {
    pages.push_back((*it)[1]);
  }
  ASSERT_EQ(pages, (std::vector<std::string>{"/evil.html", "/evil.svg"})) << *listing;

  for (const auto& page : pages) {
    SCOPED_TRACE(page);
    reset_targets();
    auto dom = dump_dom(*browser, home, url(*contained, page));
    ASSERT_TRUE(dom) << "the browser did not finish within " << kBrowserLimit.count() << " s";
    EXPECT_NE(dom->find("no script ran"), std::string::npos) << *dom;
    EXPECT_EQ(dom->find(kSecret), std::string::npos) << *dom;
    EXPECT_EQ(read(files / "secret.txt"), kSecret);
    EXPECT_EQ(read(files / "victim.txt"), "victim");
    EXPECT_EQ(read(files / "movable.txt"), "movable");
    EXPECT_FALSE(fs::exists(files / "moved.txt"));

    // The control: without the policy fields the same page gets it all.
    reset_targets();
    auto unguarded = dump_dom(*browser, home, url(*bare, page));
    ASSERT_TRUE(unguarded) << "the browser did not finish within " << kBrowserLimit.count() << " s";
    EXPECT_NE(unguarded->find("ran read:200:" + kSecret), std::string::npos) << *unguarded;
    EXPECT_FALSE(fs::exists(files / "victim.txt"));
    EXPECT_FALSE(fs::exists(files / "movable.txt"));
    EXPECT_EQ(read(files / "moved.txt"), "movable");
  }
}

}  // namespace
}  // namespace tarn::client
