#include "tarn/daemon/router.hpp"

#include "dav_call.hpp"
#include "tarn/testing/log_capture.hpp"

#include <gtest/gtest.h>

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
      t.emplace("Photos", std::make_shared<Recorder>("Photos"));
      t.emplace("Docs", std::make_shared<Recorder>("Docs"));
    });
  }
};

TEST_F(RouterTest, RoutesByRawBytePrefixAndHandsTheRequestOnUnchanged) {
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
      {"/PhotosOld/x", 200, "Photos /PhotosOld/x"},
      {"/Docs?x=/Photos", 200, "Docs /Docs?x=/Photos"},
      {"//", 404, "not found"},
      {"/%50hotos", 404, "not found"},
      {"/photos", 404, "not found"},
      {"/Pho", 404, "not found"},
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

// A mount whose handler waits for `handled` before it answers, and whose
// body waits for `streamed` before it ends.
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

TEST_F(RouterTest, HoldsTheTableUntilTheHandlerHasAnsweredButNotWhileTheBodyStreams) {
  asio::io_context ctx;
  Gate handled(ctx.get_executor()), streamed(ctx.get_executor());
  testing::with_write(table, [&](MountTable& t) {
    t.emplace("Slow", std::make_shared<Slow>(handled, streamed));
  });

  std::optional<http::Response> response;
  std::string body;
  bool swapped = false, listed_after = false;
  asio::co_spawn(ctx, [&]() -> Task<void> {
    http::Request req;
    req.method = "GET";
    req.target = "/Slow/big";
    response = co_await router.handle(std::move(req));
    auto all = co_await http::read_to_string(*response->body, 16);
    body = *all;
  }, asio::detached);
  ctx.poll();
  // A reload's swap, and a request that arrives after it.
  asio::co_spawn(ctx, [&]() -> Task<void> {
    auto guard = co_await table.write();
    guard->clear();
    swapped = true;
  }, asio::detached);
  asio::co_spawn(ctx, [&]() -> Task<void> {
    auto reply = co_await testing::call_async(router, "GET", "/Docs/a");
    listed_after = swapped && reply.status == 404;
  }, asio::detached);
  ctx.poll();
  EXPECT_FALSE(swapped);
  EXPECT_FALSE(response);

  handled.open();
  ctx.poll();
  ASSERT_TRUE(response);
  EXPECT_TRUE(body.empty());  // still streaming ...
  EXPECT_TRUE(swapped);       // ... yet the table was free once the answer stood
  EXPECT_TRUE(listed_after);  // the later request waited for the swap and saw the new table

  streamed.open();
  ctx.run();
  EXPECT_EQ(body, "x");
}

}  // namespace
}  // namespace tarn::daemon
