// Uploads to the real tarn_server: what a daemon killed mid-upload leaves
// behind after its restart, and who owns what a client makes.
#include "dav_call.hpp"
#include "tarn/base/queue.hpp"
#include "tarn/config/base64.hpp"
#include "tarn/testing/sandbox.hpp"
#include "tarn/testing/tunnel_client.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <future>
#include <set>
#include <thread>

namespace tarn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Sandbox;

const std::string kStorage = "/var/mobile/Library/local.tarn.daemon";
const std::string kLog = kStorage + "/daemon.log";
const std::string kDocs = "/var/mobile/Documents";

// Each test gets a fresh fixture and so its own sandbox. Files a test needs go in first, then
// start(), then connect(), which needs the listening daemon.
struct UploadsE2e : ::testing::Test {
  Sandbox sandbox;

  // Starts a daemon and waits until it listens. The log of an earlier one
  // goes first, so its lines do not count.
  Sandbox::Process& start() {
    std::error_code ignored;
    fs::remove(sandbox.host(kLog), ignored);
    auto& daemon = sandbox.spawn({testing::program_path("tarn_server")});
    // EXPECT rather than ASSERT, because ASSERT returns without a value and this function must
    // return the daemon.
    EXPECT_TRUE(sandbox.wait_for_text(kLog, "listening on port 28988", 20s))
        << sandbox.read_file(kLog).value_or("") << daemon.stderr_text();
    return daemon;
  }
  // Opens a tunnel with the key decoded from the daemon's key file. A failed open is recorded and
  // gives null, so callers assert on the result before using it.
  std::unique_ptr<testing::TunnelClient> connect() {
    auto p = nlohmann::json::parse(*sandbox.read_file(kStorage + "/tarn.key"))["p"];
    auto key = *config::Base64::decode(p.get<std::string>());
    auto opened = testing::TunnelClient::open(sandbox.connect_tcp(28988), std::move(key));
    EXPECT_TRUE(opened) << opened.error().report();
    return opened ? std::move(opened).value() : nullptr;
  }
  // Reads the folder from the host side, not through the daemon, so it also works while no daemon
  // runs and shows names a listing might leave out.
  std::set<std::string> on_disk(const std::string& dir) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(sandbox.host(dir))) out.insert(e.path().filename().string());
    return out;
  }
};

// A request body the test feeds piece by piece and may leave unfinished.
struct FedBody final : http::Body {
  UnboundedQueue<std::string>::Receiver pieces;
  explicit FedBody(UnboundedQueue<std::string>::Receiver r) : pieces(std::move(r)) {}
  // Hands out at most one piece per call and keeps what did not fit: a piece of 1 MiB read through
  // a 64 KiB buffer takes 16 calls. Returning 0 means the end of the body, so an empty piece must
  // not be fed; it would end the upload early.
  Task<Result<std::size_t>> read(std::span<std::uint8_t> buf) override {
    if (rest.empty()) {
      auto piece = co_await pieces.recv();
      if (!piece) co_return std::size_t{0};
      rest = std::move(*piece);
    }
    auto n = std::min(buf.size(), rest.size());
    std::memcpy(buf.data(), rest.data(), n);
    rest.erase(0, n);
    co_return n;
  }
  std::string rest;
};

TEST_F(UploadsE2e, AKillDuringAnUploadLeavesTheOldFileAndNothingElse) {
  std::string old_content;
  // At least 2 MiB of numbered lines, so a truncated, reordered or partly overwritten file cannot
  // compare equal later.
  for (int i = 0; old_content.size() < (2u << 20); ++i) old_content += "old frame " + std::to_string(i) + "\n";
  sandbox.write_file(kDocs + "/video.mov", old_content);
  sandbox.write_file(kDocs + "/note.txt", "a note");
  sandbox.write_file(kStorage + "/mounts.json", R"({"Docs": {"preset": "documents"}})");
  auto& first = start();
  auto client = connect();
  ASSERT_TRUE(client);
  auto before = client->request("PROPFIND", "/Docs/", [] {
    http::Headers h;
    h.add("Depth", "1");
    return h;
  }());
  ASSERT_TRUE(before) << before.error().report();
  ASSERT_EQ(before->status, 207);
  const std::set<std::string> files{"note.txt", "video.mov"};
  ASSERT_EQ(on_disk(kDocs), files);

  // A large replacement arrives; the daemon dies with half of it written.
  auto [feed, pieces] = UnboundedQueue<std::string>::make();
  // On its own thread, because request_streamed blocks until the reply and the body stays open
  // while the test watches the disk.
  auto put = std::async(std::launch::async, [&, body = std::make_unique<FedBody>(std::move(pieces))]() mutable {
    return client->request_streamed("PUT", "/Docs/video.mov", {}, std::move(body));
  });
  const std::string piece(1 << 20, 'n');
  // 8 MiB in all, with the feed left open, so the daemon cannot see a complete body and finish the
  // upload.
  for (int i = 0; i < 8; ++i) feed.send(piece);
  // The size of the first file that is not one of the two known names, or 0 when there is none
  // yet.
  auto staged_size = [&]() -> std::uintmax_t {
    for (const auto& e : fs::directory_iterator(sandbox.host(kDocs))) {
      if (!files.contains(e.path().filename().string())) return e.file_size();
    }
    return 0;
  };
  // Waits up to about 20 s (2000 times 10 ms) for 4 MiB, half of what was sent, to reach the disk.
  for (int i = 0; i < 2000 && staged_size() < (4u << 20); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_GE(staged_size(), 4u << 20) << "the upload never got under way";
  first.kill(SIGKILL);
  ASSERT_TRUE(first.wait(10s));
  { auto done = std::move(feed); }
  // With the sender gone, a read still waiting in FedBody gets no piece and ends the body. Waiting
  // here also ensures that the request is over before the client it uses is replaced below.
  auto reply = put.get();
  // Either outcome will do: no reply at all, or one with a status of 300 or more.
  EXPECT_FALSE(reply && reply->status < 300) << "the upload was not to succeed";
  ASSERT_EQ(on_disk(kDocs).size(), 3u) << "the killed upload left its file, as a kill does";

  start();
  client = connect();
  ASSERT_TRUE(client);
  EXPECT_EQ(on_disk(kDocs), files);
  EXPECT_EQ(sandbox.read_file(kDocs + "/video.mov"), old_content);
  auto after = client->request("PROPFIND", "/Docs/", [] {
    http::Headers h;
    h.add("Depth", "1");
    return h;
  }());
  ASSERT_TRUE(after) << after.error().report();
  EXPECT_EQ(testing::listed(after->body), testing::listed(before->body));
  // start() removed the first daemon's log, so this line comes from the restarted one; its count
  // matches the single extra file seen after the kill.
  EXPECT_TRUE(sandbox.wait_for_text(kLog, "[INFO] removed 1 unfinished upload in " + kDocs));
}

TEST_F(UploadsE2e, WhatAClientMakesBelongsToTheFoldersOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can make files for another user";
  sandbox.write_file(kDocs + "/note.txt", "a note");
  // Documents belongs to mobile on the device.
  ASSERT_EQ(::chown(sandbox.host(kDocs).c_str(), 501, 501), 0);
  sandbox.write_file(kStorage + "/mounts.json", R"({"Docs": {"preset": "documents"}})");
  start();
  auto client = connect();
  ASSERT_TRUE(client);
  // Returns the status, or 0 when no reply came, which matches none of the expected values.
  auto send = [&](std::string method, std::string target, std::vector<std::pair<std::string, std::string>> headers,
                  std::string body) {
    http::Headers h;
    for (auto& [k, v] : headers) h.add(k, v);
    auto r = client->request(method, target, std::move(h), std::move(body));
    EXPECT_TRUE(r) << method << " " << target;
    return r ? r->status : 0;
  };
  EXPECT_EQ(send("PUT", "/Docs/new.txt", {}, "new"), 201);
  EXPECT_EQ(send("MKCOL", "/Docs/dir", {}, ""), 201);
  // Only the folder was given to 501, not note.txt, so the copy shows whether ownership follows
  // the folder or the source. It lands in the directory just made, which must exist by then.
  EXPECT_EQ(send("COPY", "/Docs/note.txt", {{"Destination", "/Docs/dir/copy.txt"}}, ""), 201);
  // Locking a name that does not exist creates an empty file there, hence 201 and the check of
  // "locked" below.
  EXPECT_EQ(send("LOCK", "/Docs/locked",
                 {}, R"(<lockinfo xmlns="DAV:"><lockscope><exclusive/></lockscope><locktype><write/></locktype></lockinfo>)"),
            201);
  struct Expect {
    const char* path;
    unsigned mode;
  };
  for (const auto& e : {Expect{"new.txt", 0644}, Expect{"dir", 0755}, Expect{"dir/copy.txt", 0644},
                        Expect{"locked", 0644}}) {
    struct stat st{};
    ASSERT_EQ(::lstat(sandbox.host(kDocs + "/" + e.path).c_str(), &st), 0) << e.path;
    EXPECT_EQ(st.st_uid, 501u) << e.path;
    EXPECT_EQ(st.st_gid, 501u) << e.path;
    // The mask keeps the setuid, setgid and sticky bits, so a directory of mode 02755 would fail
    // against 0755.
    EXPECT_EQ(st.st_mode & 07777, e.mode) << e.path;
  }
}

}  // namespace
}  // namespace tarn
