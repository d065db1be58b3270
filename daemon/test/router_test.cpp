#include "tarn/daemon/router.hpp"

#include "dav_call.hpp"
#include "tarn/dav/fs.hpp"
#include "tarn/dav/handler.hpp"
#include "tarn/dav/local_fs.hpp"
#include "tarn/testing/log_capture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>

namespace tarn::daemon {
namespace {

using testing::Gate;
using testing::LogCapture;

TEST(MountName, TheFirstSegmentOfTheParsedPath) {
  struct Case {
    std::string_view target;
    std::optional<std::string_view> name;
  } cases[] = {
      {"/Photos", "Photos"},
      {"/Photos/2021/a.jpg", "Photos"},
      {"/Photos/", "Photos"},
      {"/%50hotos/x", "Photos"},
      {"/%C3%89crits/a", "Écrits"},  // how every client sends "Écrits"
      {"/%c3%89crits", "Écrits"},    // hex digits in either case
      {"/Écrits/a", "Écrits"},       // raw UTF-8 is itself
      {"/a%20b", "a b"},
      {"/x/%C3%89", "x"},
      {"/x/../Docs/a", "Docs"},  // the name of the path the handler will serve
      {"/", std::nullopt},
      {"", std::nullopt},
      {"//", std::nullopt},
      {"//x", std::nullopt},
  };
  for (const auto& c : cases) {
    auto target = dav::parse_request_target(c.target);
    ASSERT_TRUE(target) << c.target;
    EXPECT_EQ(mount_name(target->url), c.name) << c.target;
  }
}

// Every path a file that says whose tree it is in and where: what a
// mount's handler was asked, seen from outside. With gates, looking a path
// up waits for `looked_up` and reading its content for `read`.
class EchoFs final : public dav::FileSystem {
 public:
  explicit EchoFs(std::string name, Gate* looked_up = nullptr, Gate* read = nullptr)
      : name_(std::move(name)), looked_up_(looked_up), read_(read) {}

  Task<dav::FsResult<std::unique_ptr<dav::File>>> open(const dav::DavPath& path,
                                                       const dav::OpenOptions&) override {
    co_return std::unique_ptr<dav::File>(std::make_unique<Content>(text(path), read_));
  }
  Task<dav::FsResult<std::unique_ptr<dav::DirStream>>> read_dir(const dav::DavPath&,
                                                                const dav::ListOptions&) override {
    co_return dav::FsErrc::Conflict;
  }
  Task<dav::FsResult<dav::Metadata>> metadata(const dav::DavPath& path) override {
    if (looked_up_) co_await looked_up_->wait();
    dav::Metadata meta;
    meta.length = text(path).size();
    co_return meta;
  }

 private:
  struct Content final : dav::File {
    Content(std::string text, Gate* gate) : text(std::move(text)), gate(gate) {}
    Task<dav::FsResult<std::size_t>> read(std::span<std::uint8_t> buf) override {
      if (gate) co_await gate->wait();
      std::size_t n = std::min(buf.size(), text.size() - at);
      std::copy_n(text.data() + at, n, buf.data());
      at += n;
      co_return n;
    }
    Task<dav::FsResult<dav::Metadata>> metadata() override {
      dav::Metadata meta;
      meta.length = text.size();
      co_return meta;
    }
    std::string text;
    Gate* gate;
    std::size_t at = 0;
  };
  std::string text(const dav::DavPath& path) const { return name_ + " " + path.str(); }

  std::string name_;
  Gate* looked_up_;
  Gate* read_;
};

std::shared_ptr<dav::DavHandler> echo(std::string name, std::string prefix,
                                      Gate* looked_up = nullptr, Gate* read = nullptr) {
  dav::HandlerConfig config;
  config.fs = std::make_shared<EchoFs>(std::move(name), looked_up, read);
  config.prefix = std::move(prefix);
  return dav::make_dav_handler(std::move(config));
}

struct RouterTest : ::testing::Test {
  RwLock<MountTable> table;
  std::shared_ptr<dav::DavHandler> root = echo("root", "");
  RequestRouter router{table, [this] { return root; }};
  LogCapture& log = LogCapture::install();

  void SetUp() override {
    log.clear();
    testing::with_write(table, [](MountTable& t) {
      for (std::string name : {"Photos", "Docs", "X", "XY", "Écrits"}) {
        t.emplace(name, echo(name, "/" + name));
      }
    });
  }
};

TEST_F(RouterTest, RoutesByTheWholeFirstSegmentAndTheHandlerServesThePathInsideIt) {
  struct Case {
    std::string target;
    int status;
    std::string body;
  } cases[] = {
      {"/", 200, "root /"},
      {"", 200, "root /"},
      {"/?x=1", 200, "root /"},
      {"/Photos", 200, "Photos /"},
      {"/Photos/", 200, "Photos /"},
      {"/Photos/2021/a.jpg", 200, "Photos /2021/a.jpg"},
      {"/Docs?x=/Photos", 200, "Docs /"},
      // Whichever of "X" and "XY" the table yields first: the name must be
      // the whole segment.
      {"/X/f", 200, "X /f"},
      {"/XY/f", 200, "XY /f"},
      {"/XY", 200, "XY /"},
      {"/XYZ/f", 404, "not found"},
      {"/PhotosOld/x", 404, "not found"},
      {"/%C3%89crits/a.txt", 200, "Écrits /a.txt"},
      {"/Écrits/a.txt", 200, "Écrits /a.txt"},
      {"/%50hotos", 200, "Photos /"},
      // The router reads a path as the handler does: "." and ".." go
      // first, and the mount is that of the path served.
      {"/Docs/../Photos/a", 200, "Photos /a"},
      {"/Docs/./a", 200, "Docs /a"},
      {"//", 404, "not found"},
      {"//Photos", 404, "not found"},
      {"/photos", 404, "not found"},
      {"/Pho", 404, "not found"},
      {"/E%CC%81crits/a", 404, "not found"},  // another spelling of the name: no folding
      // No path at all: refused before any mount is looked for.
      {"/%C3%89crits%", 400, "400 Bad Request\n"},
      {"/Docs/a%2Fb", 400, "400 Bad Request\n"},
      {"/..", 400, "400 Bad Request\n"},
      {"/Docs#top", 400, "400 Bad Request\n"},
  };
  for (const auto& c : cases) {
    auto reply = testing::call(router, "GET", c.target);
    EXPECT_EQ(reply.status, c.status) << c.target;
    EXPECT_EQ(reply.body, c.body) << c.target;
    if (c.status == 404) {
      EXPECT_TRUE(reply.headers.empty()) << c.target;
    }
  }
  // "*" asks about the server as a whole: the root view answers OPTIONS.
  auto options = testing::call(router, "OPTIONS", "*");
  EXPECT_EQ(options.status, 200);
  EXPECT_EQ(options.headers.get("dav"), "1, 2");
}

// What counts is where the new thing would lie. Directly in the root, with or without a trailing
// slash, it is a 403; below a name that is no mount, its parent does not exist and it is a 409.
// Methods that create nothing keep the 404.
TEST_F(RouterTest, MakingSomethingOutsideEveryMountIsRefusedWithTheReason) {
  struct Case {
    std::string method;
    std::string target;
    int status;
    std::string reason;
  } cases[] = {
      {"PUT", "/new.txt", 403, "the root holds only the mounts"},
      {"MKCOL", "/NewFolder/", 403, "the root holds only the mounts"},
      {"MKCOL", "/NewFolder", 403, "the root holds only the mounts"},
      {"LOCK", "/new.txt", 403, "the root holds only the mounts"},
      {"PUT", "/Nowhere/a.txt", 409, "no mount of that name"},
      {"MKCOL", "/Nowhere/sub/", 409, "no mount of that name"},
      // Reading, deleting or changing what is not there stays "not found".
      {"GET", "/new.txt", 404, "not found"},
      {"DELETE", "/new.txt", 404, "not found"},
      {"PROPPATCH", "/Nowhere/a.txt", 404, "not found"},
  };
  for (const auto& c : cases) {
    auto reply = testing::call(router, c.method, c.target);
    EXPECT_EQ(reply.status, c.status) << c.method << " " << c.target;
    EXPECT_NE(reply.body.find(c.reason), std::string::npos) << c.method << " " << reply.body;
    // Refusals with a reason are plain text that begins with the status, as in "403 ...". The 404
    // carries no headers, as the routing test above checks.
    if (c.status != 404) {
      EXPECT_EQ(reply.headers.get("content-type"), "text/plain; charset=utf-8");
      EXPECT_TRUE(reply.body.starts_with(std::to_string(c.status) + " ")) << reply.body;
    }
  }
}

TEST_F(RouterTest, ABrowserOutsideEveryMountGetsAPageBackToTheRoot) {
  auto page = testing::call(router, "GET", "/Nowhere/x.txt", {{"Accept", "text/html"}});
  EXPECT_EQ(page.status, 404);
  EXPECT_NE(page.body.find("<h1>404 Not Found</h1>"), std::string::npos) << page.body;
  EXPECT_NE(page.body.find("<a href=\"/Nowhere/\">"), std::string::npos) << page.body;
  EXPECT_NE(page.body.find("href=\"/\""), std::string::npos) << page.body;
  // A client that asks for no page keeps the line.
  EXPECT_EQ(testing::call(router, "GET", "/Nowhere/x.txt").body, "not found");
}

TEST_F(RouterTest, LogsWhereEachRequestWentAtDebugLevel) {
  testing::call(router, "GET", "/");
  testing::call(router, "GET", "/Photos/2021/a.jpg");
  testing::call(router, "GET", "/nowhere");
  // Holds only if exactly one debug line contains the text and that line is nothing but the text,
  // so a doubled or longer line fails too. The root's line starts with a space because its routing
  // path is empty.
  auto at_debug = [&](std::string_view text) {
    auto found = log.find(text, log::Level::Debug);
    return found.size() == 1 && found[0].target == "tarn_server::server" &&
           found[0].message == text;
  };
  EXPECT_TRUE(at_debug(" -> MetaFS"));
  EXPECT_TRUE(at_debug("Photos/2021/a.jpg -> real FS Photos"));
  EXPECT_TRUE(at_debug("127.0.0.1:50000 -> http://device/Photos/2021/a.jpg -> 200 OK"));
  EXPECT_TRUE(at_debug("127.0.0.1:50000 -> http://device/nowhere -> 404 Not Found"));
  // A root request logs its one line and nothing else.
  EXPECT_TRUE(log.find("http://device/ ->").empty());
}

TEST_F(RouterTest, ASwapDoesNotWaitForRunningRequestsWhichFinishOnTheirOwnHandler) {
  asio::io_context ctx;
  // The mount's handler answers once `handled` opens (as a PUT does once
  // its body arrived), and its answer's body ends once `streamed` opens.
  Gate handled(ctx.get_executor()), streamed(ctx.get_executor());
  testing::with_write(table, [&](MountTable& t) {
    t.emplace("Slow", echo("Slow", "/Slow", &handled, &streamed));
  });

  // More requests in a handler than the lock has places for.
  const std::size_t running = RawRwLock::kDefaultMaxReaders + 8;
  std::vector<std::string> bodies(running);
  std::size_t answered = 0;
  for (std::size_t i = 0; i < running; ++i) {
    asio::co_spawn(
        ctx,
        [&, i]() -> Task<void> {
          http::Request req;
          req.method = "GET";
          req.target = "/Slow/big";
          auto response = co_await router.handle(std::move(req));
          ++answered;
          auto all = co_await http::read_to_string(*response.body, 64);
          bodies[i] = all ? *all : "(failed)";
        },
        asio::detached);
  }
  ctx.poll();
  EXPECT_EQ(answered, 0u);

  // Other mounts are served meanwhile ...
  std::optional<testing::Reply> docs;
  asio::co_spawn(
      ctx, [&]() -> Task<void> { docs = co_await testing::call_async(router, "GET", "/Docs/a"); },
      asio::detached);
  ctx.poll();
  ASSERT_TRUE(docs);
  EXPECT_EQ(docs->body, "Docs /a");

  // ... a reload's swap goes through at once ...
  bool swapped = false;
  asio::co_spawn(
      ctx,
      [&]() -> Task<void> {
        auto guard = co_await table.write();
        guard->clear();
        swapped = true;
      },
      asio::detached);
  ctx.poll();
  EXPECT_TRUE(swapped);
  // ... and a request after it sees the new table.
  EXPECT_EQ(testing::call(router, "GET", "/Slow/big").status, 404);

  // The running requests end on the handler they started with.
  handled.open();
  ctx.poll();
  EXPECT_EQ(answered, running);
  streamed.open();
  ctx.run();
  for (const auto& body : bodies) EXPECT_EQ(body, "Slow /big");
}

// Two real mounts: a COPY or MOVE between them is carried across.
struct AcrossMounts : ::testing::Test {
  AcrossMounts() {
    base = std::filesystem::temp_directory_path() / ("router-" + std::to_string(::getpid()));
    std::filesystem::create_directories(base / "docs" / "dir");
    std::filesystem::create_directories(base / "files");
    std::ofstream(base / "docs" / "dir" / "a.txt") << "a";
    testing::with_write(table, [&](MountTable& t) {
      for (std::string name : {"docs", "files"}) {
        dav::HandlerConfig config;
        config.fs = std::make_shared<dav::LocalFs>((base / name).native());
        config.locks = std::make_shared<dav::LockStore>();
        config.prefix = "/" + (name == "docs" ? std::string("Docs") : std::string("Files"));
        t.emplace(name == "docs" ? "Docs" : "Files", dav::make_dav_handler(std::move(config)));
      }
    });
  }
  ~AcrossMounts() override { std::filesystem::remove_all(base); }
  std::filesystem::path base;
  RwLock<MountTable> table;
  RequestRouter router{table, [] { return echo("root", ""); }};
};

TEST_F(AcrossMounts, CopyAndMoveGoAcrossAndTheRootStaysShut) {
  struct Case {
    const char* method;
    const char* from;
    const char* destination;
    int status;
    const char* reason;
  } cases[] = {
      {"COPY", "/Docs/dir/a.txt", "/Files/a.txt", 201, ""},
      {"COPY", "/Docs/dir/a.txt", "http://device/Files/a.txt", 204, ""},
      {"MOVE", "/Docs/dir", "/Files/dir", 201, ""},
      {"MOVE", "/Files/dir", "/%44ocs/dir", 201, ""},  // the name percent-encoded
      // The default port named: the same server, so the same mount.
      {"COPY", "/Docs/dir/a.txt", "http://device:80/Files/b.txt", 201, ""},
      // Beside the mounts, or in one that is not there: as a PUT there.
      {"COPY", "/Docs/dir", "/dir", 403, "the root holds only the mounts"},
      {"MOVE", "/Docs/dir", "/", 403, "the root holds only the mounts"},
      {"MOVE", "/Docs/dir", "/Nowhere/dir", 409, "no mount of that name"},
      // The Destination's mount is that of its path as the handler reads
      // it: ".." goes before the name is looked at.
      {"COPY", "/Docs/dir/a.txt", "/Files/../Docs/c.txt", 201, ""},
      {"COPY", "/Files/../Docs/dir/a.txt", "http://device/Docs/../Files/d.txt", 201, ""},
      // Another server's URL stays the handler's to refuse.
      {"COPY", "/Docs/dir", "http://elsewhere/Files/dir", 502, ""},
  };
  for (const auto& c : cases) {
    auto reply = testing::call(router, c.method, c.from, {{"Destination", c.destination}});
    EXPECT_EQ(reply.status, c.status) << c.method << " " << c.from << " " << c.destination;
    EXPECT_NE(reply.body.find(c.reason), std::string::npos) << reply.body;
  }
  std::ifstream copied(base / "files" / "a.txt");
  std::string text;
  copied >> text;
  EXPECT_EQ(text, "a");
  // The folder went to Files and came back.
  EXPECT_TRUE(std::filesystem::exists(base / "docs" / "dir" / "a.txt"));
  EXPECT_FALSE(std::filesystem::exists(base / "files" / "dir"));
}

}  // namespace
}  // namespace tarn::daemon
