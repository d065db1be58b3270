// Uploads and copies to the real tarn_server: what a daemon killed
// mid-upload or in the middle of a folder copy between two mounts leaves
// behind after its restart, uploads to a disk too small for them, and who
// owns what a client makes.
#include "dav_call.hpp"
#include "tarn/base/queue.hpp"
#include "tarn/config/base64.hpp"
#include "tarn/testing/sandbox.hpp"
#include "tarn/testing/tunnel_client.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <future>
#include <iostream>
#include <map>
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

struct UploadsE2e : ::testing::Test {
  UploadsE2e() = default;
  explicit UploadsE2e(Sandbox::Options options) : sandbox(std::move(options)) {}
  Sandbox sandbox;

  // Starts a daemon and waits until it listens. The log of an earlier one
  // goes first, so its lines do not count.
  Sandbox::Process& start() {
    std::error_code ignored;
    fs::remove(sandbox.host(kLog), ignored);
    auto& daemon = sandbox.spawn({testing::program_path("tarn_server")});
    EXPECT_TRUE(sandbox.wait_for_text(kLog, "listening on port 28988", 20s))
        << sandbox.read_file(kLog).value_or("") << daemon.stderr_text();
    return daemon;
  }
  std::unique_ptr<testing::TunnelClient> connect() {
    auto p = nlohmann::json::parse(*sandbox.read_file(kStorage + "/tarn.key"))["p"];
    auto key = *config::Base64::decode(p.get<std::string>());
    auto opened = testing::TunnelClient::open(sandbox.connect_tcp(28988), std::move(key));
    EXPECT_TRUE(opened) << opened.error().report();
    return opened ? std::move(opened).value() : nullptr;
  }
  std::set<std::string> on_disk(const std::string& dir) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(sandbox.host(dir)))
      out.insert(e.path().filename().string());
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
  for (int i = 0; old_content.size() < (2u << 20); ++i)
    old_content += "old frame " + std::to_string(i) + "\n";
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
  auto put = std::async(
      std::launch::async, [&, body = std::make_unique<FedBody>(std::move(pieces))]() mutable {
        return client->request_streamed("PUT", "/Docs/video.mov", {}, std::move(body));
      });
  const std::string piece(1 << 20, 'n');
  for (int i = 0; i < 8; ++i) feed.send(piece);
  auto staged_size = [&]() -> std::uintmax_t {
    for (const auto& e : fs::directory_iterator(sandbox.host(kDocs))) {
      if (!files.contains(e.path().filename().string())) return e.file_size();
    }
    return 0;
  };
  for (int i = 0; i < 2000 && staged_size() < (4u << 20); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_GE(staged_size(), 4u << 20) << "the upload never got under way";
  first.kill(SIGKILL);
  ASSERT_TRUE(first.wait(10s));
  { auto done = std::move(feed); }
  auto reply = put.get();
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
  auto send = [&](std::string method, std::string target,
                  std::vector<std::pair<std::string, std::string>> headers, std::string body) {
    http::Headers h;
    for (auto& [k, v] : headers) h.add(k, v);
    auto r = client->request(method, target, std::move(h), std::move(body));
    EXPECT_TRUE(r) << method << " " << target;
    return r ? r->status : 0;
  };
  EXPECT_EQ(send("PUT", "/Docs/new.txt", {}, "new"), 201);
  EXPECT_EQ(send("MKCOL", "/Docs/dir", {}, ""), 201);
  EXPECT_EQ(send("COPY", "/Docs/note.txt", {{"Destination", "/Docs/dir/copy.txt"}}, ""), 201);
  EXPECT_EQ(
      send(
          "LOCK", "/Docs/locked", {},
          R"(<lockinfo xmlns="DAV:"><lockscope><exclusive/></lockscope><locktype><write/></locktype></lockinfo>)"),
      201);
  struct Expect {
    const char* path;
    unsigned mode;
  };
  for (const auto& e : {Expect{"new.txt", 0644}, Expect{"dir", 0755}, Expect{"dir/copy.txt", 0644},
                        Expect{"locked", 0644}}) {
    struct stat st {};
    ASSERT_EQ(::lstat(sandbox.host(kDocs + "/" + e.path).c_str(), &st), 0) << e.path;
    EXPECT_EQ(st.st_uid, 501u) << e.path;
    EXPECT_EQ(st.st_gid, 501u) << e.path;
    EXPECT_EQ(st.st_mode & 07777, e.mode) << e.path;
  }
}

// Two mounts, each on a small disk of its own: /A on /var/mobile/A and /B
// on /var/mobile/B.
struct SmallDisksE2e : UploadsE2e {
  SmallDisksE2e() : UploadsE2e(Sandbox::Options{.tmpfs = {kA + ":32m", kB + ":48m"}}) {}
  static inline const std::string kA = "/var/mobile/A";
  static inline const std::string kB = "/var/mobile/B";

  void mount_both() {
    sandbox.write_file(kStorage + "/mounts.json",
                       R"({"A": {"path": "/var/mobile/A"}, "B": {"path": "/var/mobile/B"}})");
  }
  // An album of 120 pictures and a film that is a FIFO: a copy reading it
  // waits until the test writes to it, which holds the copy half-way for
  // as long as the test wants. The film comes between two halves of the
  // pictures, so that half of them lie before it in either order of
  // listing (creation order, or its reverse as on tmpfs).
  void make_album(bool slow) {
    for (int i = 0; i < 120; ++i) {
      if (i == 60 && slow) {
        ASSERT_EQ(::mkdir(sandbox.host(kA + "/album/zz").c_str(), 0755), 0) << std::strerror(errno);
        ASSERT_EQ(::mkfifo(sandbox.host(kA + "/album/zz/film.mov").c_str(), 0644), 0)
            << std::strerror(errno);
      }
      sandbox.write_file(kA + "/album/" + picture(i), content_of(i));
    }
  }
  static std::string picture(int i) { return fmt::format("IMG_{:04}.JPG", i); }
  static std::string content_of(int i) {
    return fmt::format("picture {} ", i) + std::string(16 << 10, char('a' + i % 26));
  }
  // Every file below `dir` (inside the sandbox) with its content; FIFOs as
  // "<fifo>", folders as "<dir>".
  std::map<std::string, std::string> tree(const std::string& dir) {
    std::map<std::string, std::string> out;
    auto base = sandbox.host(dir);
    if (!fs::exists(base)) return out;
    for (const auto& e : fs::recursive_directory_iterator(base)) {
      auto rel = e.path().lexically_relative(base).string();
      if (e.is_fifo()) {
        out[rel] = "<fifo>";
      } else if (e.is_directory()) {
        out[rel] = "<dir>";
      } else {
        out[rel] = *sandbox.read_file(dir + "/" + rel);
      }
    }
    return out;
  }
  // Opens the FIFO for writing once the daemon opened it for reading, that
  // is, once the copy is under way and waits for it; -1 after 20 s.
  int wait_for_reader(const std::string& fifo) {
    for (int i = 0; i < 2000; ++i) {
      int fd = ::open(sandbox.host(fifo).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) return fd;
      if (errno != ENXIO) return -1;
      std::this_thread::sleep_for(10ms);
    }
    return -1;
  }
  // Sends COPY or MOVE of /A/album to /B/album and kills the daemon while
  // the copy waits on the film. Returns what the destination's disk held
  // just before the kill.
  std::set<std::string> kill_half_way(Sandbox::Process& daemon, testing::TunnelClient& client,
                                      const std::string& method) {
    auto reply = std::async(std::launch::async, [&] {
      http::Headers h;
      h.add("Destination", "/B/album");
      return client.request(method, "/A/album", std::move(h));
    });
    int fifo = wait_for_reader(kA + "/album/zz/film.mov");
    EXPECT_GE(fifo, 0) << "the copy never reached the film";
    // The copy now reads the film: what came before it is in the staged
    // copy, nothing more will come.
    auto held = on_disk(kB);
    if (fifo >= 0) {
      EXPECT_EQ(::write(fifo, "half a film", 11), 11);
    }
    daemon.kill(SIGKILL);
    EXPECT_TRUE(daemon.wait(10s));
    if (fifo >= 0) ::close(fifo);
    auto r = reply.get();
    EXPECT_FALSE(r && r->status < 300) << "the " << method << " was not to succeed";
    return held;
  }
};

TEST_F(SmallDisksE2e, AKillDuringAFolderCopyBetweenMountsLeavesNothingUnderItsName) {
  make_album(true);
  mount_both();
  auto& first = start();
  auto client = connect();
  ASSERT_TRUE(client);
  auto source = tree(kA + "/album");
  auto held = kill_half_way(first, *client, "COPY");
  // While it ran, the copy was out of sight: one staging folder, nothing
  // named album, and in it some of the pictures already.
  ASSERT_EQ(held.size(), 1u) << fmt::format("{}", fmt::join(held, " "));
  std::string staging = *held.begin();
  EXPECT_TRUE(staging.starts_with(".tarn-part-")) << staging;
  std::size_t copied = 0;
  for (const auto& [rel, content] : tree(kB + "/" + staging))
    copied += rel.starts_with("IMG_") ? 1 : 0;
  EXPECT_EQ(copied, 60u) << "the copy was to be half-way";

  start();
  client = connect();
  ASSERT_TRUE(client);
  EXPECT_TRUE(sandbox.wait_for_text(kLog, "[INFO] removed 1 unfinished upload in " + kB))
      << *sandbox.read_file(kLog);
  EXPECT_EQ(on_disk(kB), std::set<std::string>{});
  EXPECT_EQ(tree(kA + "/album"), source);
  http::Headers depth;
  depth.add("Depth", "1");
  auto listing = client->request("PROPFIND", "/B/", depth);
  ASSERT_TRUE(listing) << listing.error().report();
  EXPECT_EQ(testing::listed(listing->body), (std::map<std::string, bool>{{"/B/", true}}));
}

TEST_F(SmallDisksE2e, AMoveBetweenMountsKeepsItsSourceUntilTheDestinationIsWhole) {
  make_album(true);
  mount_both();
  auto& first = start();
  auto client = connect();
  ASSERT_TRUE(client);
  auto source = tree(kA + "/album");
  kill_half_way(first, *client, "MOVE");

  start();
  client = connect();
  ASSERT_TRUE(client);
  EXPECT_TRUE(sandbox.wait_for_text(kLog, "[INFO] removed 1 unfinished upload in " + kB));
  EXPECT_EQ(on_disk(kB), std::set<std::string>{});
  EXPECT_EQ(tree(kA + "/album"), source) << "a killed MOVE took from its source";

  // Without the film the move completes: the source goes, the destination
  // holds all of it.
  fs::remove_all(sandbox.host(kA + "/album/zz"));
  source = tree(kA + "/album");
  http::Headers h;
  h.add("Destination", "/B/album");
  auto moved = client->request("MOVE", "/A/album", h);
  ASSERT_TRUE(moved) << moved.error().report();
  EXPECT_EQ(moved->status, 201) << moved->body;
  EXPECT_EQ(on_disk(kA), std::set<std::string>{});
  EXPECT_EQ(on_disk(kB), std::set<std::string>{"album"});
  EXPECT_EQ(tree(kB + "/album"), source);
}

// A body of `size` bytes made as it is read, with its length told ahead.
struct SizedBody final : http::Body {
  explicit SizedBody(std::uint64_t size) : left(size), size(size) {}
  Task<Result<std::size_t>> read(std::span<std::uint8_t> buf) override {
    auto n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), left));
    std::memset(buf.data(), 'u', n);
    left -= n;
    co_return n;
  }
  std::optional<std::uint64_t> length() const override { return size; }
  std::uint64_t left, size;
};

TEST_F(SmallDisksE2e, APutLargerThanTheFreeSpaceIsRefusedBeforeItWrites) {
  mount_both();
  start();
  auto client = connect();
  ASSERT_TRUE(client);
  auto free_bytes = [&] {
    struct statvfs v {};
    EXPECT_EQ(::statvfs(sandbox.host(kB).c_str(), &v), 0);
    return std::uint64_t(v.f_bavail) * v.f_frsize;
  };
  auto before = free_bytes();
  // 48 MiB, less the margin of 16 MiB the device keeps free.
  auto big = client->request_streamed("PUT", "/B/film.mov", {},
                                      std::make_unique<SizedBody>(40u << 20));
  ASSERT_TRUE(big) << big.error().report();
  EXPECT_EQ(big->status, 507) << big->body;
  EXPECT_NE(big->body.find("not enough free space"), std::string::npos) << big->body;
  EXPECT_EQ(on_disk(kB), std::set<std::string>{});
  EXPECT_EQ(free_bytes(), before);
  auto fits = client->request_streamed("PUT", "/B/clip.mov", {},
                                       std::make_unique<SizedBody>(24u << 20));
  ASSERT_TRUE(fits) << fits.error().report();
  EXPECT_EQ(fits->status, 201) << fits->body;
  EXPECT_EQ(fs::file_size(sandbox.host(kB + "/clip.mov")), 24u << 20);
}

}  // namespace
}  // namespace tarn
