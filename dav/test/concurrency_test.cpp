// One handler shared by many tasks on several threads, as the server uses
// it: every request still ends in a sensible answer and the lock store
// stays consistent.
#include "support.hpp"

#include "tarn/dav/local_fs.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

namespace tarn::dav::testing {
namespace {

Task<int> one(std::shared_ptr<DavHandler> h, std::string method, std::string target,
              std::string header, std::string value, std::string body) {
  http::Request req;
  req.method = std::move(method);
  req.target = std::move(target);
  if (!header.empty()) req.headers.add(std::move(header), std::move(value));
  req.body = http::string_body(std::move(body));
  auto resp = co_await h->handle(std::move(req));
  if (resp.body) (void)co_await http::read_to_string(*resp.body, 1 << 24);
  co_return resp.status;
}

TEST(HandlerConcurrency, ManyTasksOnManyThreadsShareOneHandler) {
  TempDir tmp{"dav"};
  HandlerConfig c;
  c.fs = std::make_shared<LocalFs>(tmp.str());
  auto store = std::make_shared<LockStore>();
  c.locks = store;
  auto h = make_dav_handler(std::move(c));
  rt::Runtime runtime(4, 4);
  constexpr int kTasks = 400;
  std::atomic<int> done{0}, bad{0};
  std::promise<void> all;
  const std::string lockinfo =
      R"(<lockinfo xmlns="DAV:"><lockscope><exclusive/></lockscope><locktype><write/></locktype></lockinfo>)";
  for (int i = 0; i < kTasks; ++i) {
    rt::spawn(runtime.executor(), [&, i]() -> Task<void> {
      std::string file = "/f" + std::to_string(i % 7);
      int status = 0;
      switch (i % 6) {
        case 0: status = co_await one(h, "PUT", file, "", "", std::string(1000 + i, 'x')); break;
        case 1: status = co_await one(h, "GET", file, "", "", ""); break;
        case 2: status = co_await one(h, "LOCK", file, "Timeout", "Second-1", lockinfo); break;
        case 3: status = co_await one(h, "PROPFIND", "/", "Depth", "1", ""); break;
        case 4: status = co_await one(h, "DELETE", file, "", "", ""); break;
        case 5: status = co_await one(h, "MKCOL", "/d" + std::to_string(i % 5), "", "", ""); break;
      }
      // Races between tasks make 404, 405, 409, 423 and 424 fair answers;
      // a 500 or anything unknown is not.
      bool fair = status == 200 || status == 201 || status == 204 || status == 207 ||
                  status == 404 || status == 405 || status == 409 || status == 423;
      if (!fair) bad.fetch_add(1);
      if (done.fetch_add(1) + 1 == kTasks) all.set_value();
    });
  }
  ASSERT_EQ(all.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(bad.load(), 0);
  // The locks granted meanwhile never overlap (all are exclusive).
  auto live = store->all(LockClock::now());
  for (std::size_t a = 0; a < live.size(); ++a) {
    for (std::size_t b = a + 1; b < live.size(); ++b) {
      EXPECT_NE(live[a].details.root, live[b].details.root);
    }
  }
}

}  // namespace
}  // namespace tarn::dav::testing
