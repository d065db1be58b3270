#include "tarn/daemon/router.hpp"

#include "dav_call.hpp"
#include "tarn/dav/handler.hpp"
#include "tarn/dav/local_fs.hpp"
#include "tarn/testing/log_capture.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>

namespace tarn::daemon {
namespace {

using testing::Gate;
using testing::LogCapture;

TEST(RoutingPath, Cases) {
  struct Case {
    std::string_view target;
    std::string_view path;
  } cases[] = {
      {"/", ""},
      {"", ""},
      {"/?x=1", ""},
      {"?x=1", ""},
      {"/Photos", "Photos"},
      {"/Photos/", "Photos/"},
      {"/Photos/2021/a.jpg?size=2", "Photos/2021/a.jpg"},
      {"Photos", "Photos"},
      {"//", "/"},
      {"///x", "//x"},
      {"/%50hotos", "%50hotos"},
      {"/photos", "photos"},
      {" \t/Docs/a b \r\n", "Docs/a b"},
      {"\u3000/Docs\u2003", "Docs"},  // Unicode white space, not only ASCII
      {"/Docs\u200b", "Docs\u200b"},  // a zero-width space is no white space
      {"/\xff\xfe", "\xff\xfe"},
  };
  for (const auto& c : cases) EXPECT_EQ(routing_path(c.target), c.path) << c.target;
}

TEST(DestinationPath, OnlyThisServersDestinationsAsRoutingPaths) {
  struct Case {
    std::string_view destination;
    std::optional<std::string> path;
  } cases[] = {
      {"/Docs/a.txt", "Docs/a.txt"},
      {"http://device/Docs/a.txt", "Docs/a.txt"},
      {"HTTP://DEVICE/%C3%89crits/", "%C3%89crits/"},
      {"https://device/Docs?x", "Docs"},
      {"http://device", ""},
      {"http://other/Docs/a.txt", std::nullopt},  // another server: not ours to route
      {"http://device:8080/Docs/a.txt", std::nullopt},
      // The scheme's default port, written or not, is the same server.
      {"http://device:80/Docs/a.txt", "Docs/a.txt"},
      {"https://Device:443/Docs/a.txt", "Docs/a.txt"},
      {"http://device:443/Docs/a.txt", std::nullopt},
      {"Docs/a.txt", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    http::Request req;
    req.method = "MOVE";
    req.authority = "device";
    req.headers.add("Destination", std::string(c.destination));
    EXPECT_EQ(destination_path(req), c.path) << c.destination;
  }
  http::Request none;
  none.authority = "device";
  EXPECT_EQ(destination_path(none), std::nullopt);
}

TEST(MountSegment, TheFirstSegmentPercentDecoded) {
  struct Case {
    std::string_view path;
    std::optional<std::string> name;
  } cases[] = {
      {"Photos", "Photos"},
      {"Photos/2021/a.jpg", "Photos"},
      {"Photos/", "Photos"},
      {"%50hotos/x", "Photos"},
      {"%C3%89crits/a", "\xc3\x89" "crits"},   // how every client sends "Écrits"
      {"%c3%89crits", "\xc3\x89" "crits"},     // hex digits in either case
      {"\xc3\x89" "crits/a", "\xc3\x89" "crits"},  // raw UTF-8 is itself
      {"a%20b", "a b"},
      {"a%2Fb/c", "a/b"},                   // decoded after the split: still one segment
      {"/x", ""},
      {"x/%C3%89", "x"},
      {"%", std::nullopt},
      {"ab%4", std::nullopt},
      {"%4g", std::nullopt},
      {"%%41", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(mount_segment(c.path), c.name) << c.path;
}

// Answers with its name and the target it was given.
struct Recorder final : http::Handler {
  explicit Recorder(std::string name) : name(std::move(name)) {}
  Task<http::Response> handle(http::Request request) override {
    co_return http::simple_response(200, name + " " + request.target);
  }
  std::string name;
};

struct RouterTest : ::testing::Test {
  RwLock<MountTable> table;
  std::shared_ptr<http::Handler> root = std::make_shared<Recorder>("root");
  RequestRouter router{table, [this] { return root; }};
  LogCapture& log = LogCapture::install();

  void SetUp() override {
    log.clear();
    testing::with_write(table, [](MountTable& t) {
      for (std::string name : {"Photos", "Docs", "X", "XY", "\xc3\x89" "crits"}) {
        t.emplace(name, std::make_shared<Recorder>(name));
      }
    });
  }
};

TEST_F(RouterTest, RoutesByTheWholeFirstSegmentAndHandsTheRequestOnUnchanged) {
  struct Case {
    std::string target;
    int status;
    std::string body;
  } cases[] = {
      {"/", 200, "root /"},
      {"", 200, "root "},
      {"/?x=1", 200, "root /?x=1"},
      {"/Photos", 200, "Photos /Photos"},
      {"/Photos/", 200, "Photos /Photos/"},
      {"/Photos/2021/a.jpg", 200, "Photos /Photos/2021/a.jpg"},
      {"/Docs?x=/Photos", 200, "Docs /Docs?x=/Photos"},
      // Whichever of "X" and "XY" the table yields first: the name must be
      // the whole segment.
      {"/X/f", 200, "X /X/f"},
      {"/XY/f", 200, "XY /XY/f"},
      {"/XY", 200, "XY /XY"},
      {"/XYZ/f", 404, "not found"},
      {"/PhotosOld/x", 404, "not found"},
      {"/%C3%89crits/a.txt", 200, "\xc3\x89" "crits /%C3%89crits/a.txt"},
      {"/\xc3\x89" "crits/a.txt", 200, "\xc3\x89" "crits /\xc3\x89" "crits/a.txt"},
      {"/%50hotos", 200, "Photos /%50hotos"},
      {"//", 404, "not found"},
      {"//Photos", 404, "not found"},
      {"/photos", 404, "not found"},
      {"/Pho", 404, "not found"},
      {"/%C3%89crits%", 404, "not found"},
      {"/E%CC%81crits/a", 404, "not found"},  // another spelling of the name: no folding
  };
  for (const auto& c : cases) {
    auto reply = testing::call(router, "PROPFIND", c.target);
    EXPECT_EQ(reply.status, c.status) << c.target;
    EXPECT_EQ(reply.body, c.body) << c.target;
    if (c.status == 404) {
      EXPECT_TRUE(reply.headers.empty()) << c.target;
    }
  }
}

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
    if (c.status != 404) {
      EXPECT_EQ(reply.headers.get("content-type"), "text/plain; charset=utf-8");
      EXPECT_TRUE(reply.body.starts_with(std::to_string(c.status) + " ")) << reply.body;
    }
  }
}

TEST_F(RouterTest, LogsWhereEachRequestWentAtDebugLevel) {
  testing::call(router, "GET", "/");
  testing::call(router, "GET", "/Photos/2021/a.jpg");
  testing::call(router, "GET", "/nowhere");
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

// A mount whose handler waits for `handled` before it answers (as a PUT
// does while its body arrives), and whose body waits for `streamed` before
// it ends.
struct Slow final : http::Handler {
  struct GatedBody final : http::Body {
    Gate& gate;
    bool done = false;
    explicit GatedBody(Gate& g) : gate(g) {}
    Task<Result<std::size_t>> read(std::span<std::uint8_t> buf) override {
      if (done) co_return std::size_t{0};
      co_await gate.wait();
      done = true;
      buf[0] = 'x';
      co_return std::size_t{1};
    }
  };
  Gate& handled;
  Gate& streamed;
  Slow(Gate& h, Gate& s) : handled(h), streamed(s) {}
  Task<http::Response> handle(http::Request) override {
    co_await handled.wait();
    http::Response r;
    r.body = std::make_unique<GatedBody>(streamed);
    co_return r;
  }
};

TEST_F(RouterTest, ASwapDoesNotWaitForRunningRequestsWhichFinishOnTheirOwnHandler) {
  asio::io_context ctx;
  Gate handled(ctx.get_executor()), streamed(ctx.get_executor());
  testing::with_write(table, [&](MountTable& t) {
    t.emplace("Slow", std::make_shared<Slow>(handled, streamed));
  });

  // More requests in a handler than the lock has places for.
  const std::size_t running = RawRwLock::kDefaultMaxReaders + 8;
  std::vector<std::string> bodies(running);
  std::size_t answered = 0;
  for (std::size_t i = 0; i < running; ++i) {
    asio::co_spawn(ctx, [&, i]() -> Task<void> {
      http::Request req;
      req.method = "PUT";
      req.target = "/Slow/big";
      auto response = co_await router.handle(std::move(req));
      ++answered;
      auto all = co_await http::read_to_string(*response.body, 16);
      bodies[i] = all ? *all : "(failed)";
    }, asio::detached);
  }
  ctx.poll();
  EXPECT_EQ(answered, 0u);

  // Other mounts are served meanwhile ...
  std::optional<testing::Reply> docs;
  asio::co_spawn(ctx, [&]() -> Task<void> {
    docs = co_await testing::call_async(router, "GET", "/Docs/a");
  }, asio::detached);
  ctx.poll();
  ASSERT_TRUE(docs);
  EXPECT_EQ(docs->body, "Docs /Docs/a");

  // ... a reload's swap goes through at once ...
  bool swapped = false;
  asio::co_spawn(ctx, [&]() -> Task<void> {
    auto guard = co_await table.write();
    guard->clear();
    swapped = true;
  }, asio::detached);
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
  for (const auto& body : bodies) EXPECT_EQ(body, "x");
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
      t.emplace("Other", std::make_shared<Recorder>("Other"));
    });
  }
  ~AcrossMounts() override { std::filesystem::remove_all(base); }
  std::filesystem::path base;
  RwLock<MountTable> table;
  RequestRouter router{table, [] { return std::make_shared<Recorder>("root"); }};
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
      // A mount that is not a WebDAV tree of ours cannot take it.
      {"COPY", "/Docs/dir", "/Other/dir", 502, "served apart"},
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
