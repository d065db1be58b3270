// LOCK through the handler at the lock store's limits, and the empty
// resources LOCK makes once their locks expire.
#include "support.hpp"

#include "tarn/dav/local_fs.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <regex>

namespace tarn::dav::testing {
namespace {

using namespace std::chrono_literals;

std::string lockinfo(std::string_view owner = "me", bool shared = false) {
  return std::string(R"(<?xml version="1.0"?><D:lockinfo xmlns:D="DAV:"><D:lockscope>)") +
         (shared ? "<D:shared/>" : "<D:exclusive/>") +
         R"(</D:lockscope><D:locktype><D:write/></D:locktype><D:owner>)" + std::string(owner) +
         "</D:owner></D:lockinfo>";
}

// The Second-n of the timeout the answer reports.
long reported_timeout(const std::string& body) {
  std::smatch m;
  // The pattern captures digits only, so -1 cannot be a real timeout and a body without one fails
  // the caller's comparison.
  if (!std::regex_search(body, m, std::regex("<D:timeout>Second-([0-9]+)</D:timeout>"))) return -1;
  return std::stol(m[1]);
}

struct LockHandler : ::testing::Test {
  void make(LockLimits limits) {
    HandlerConfig c;
    c.fs = std::make_shared<LocalFs>(tmp.str());
    c.locks = std::make_shared<LockStore>(nullptr, limits);
    c.prefix = "/mnt";
    c.now = [this] { return LockClock::time_point(std::chrono::seconds(clock.load())); };
    h = make_dav_handler(std::move(c));
  }
  Reply req(std::string method, std::string target, HeaderList headers = {},
            std::string body = {}) {
    return call(*h, std::move(method), std::move(target), std::move(headers), std::move(body));
  }
  TempDir tmp{"dav"};
  std::atomic<long> clock{1000};
  std::shared_ptr<DavHandler> h;
};

TEST_F(LockHandler, BeyondTheLimitsLockAnswers503WithTheReason) {
  make(LockLimits{.max_locks = 2, .max_owner = 64});
  write_file(tmp.file("a"), "a");
  write_file(tmp.file("b"), "b");
  write_file(tmp.file("c"), "c");
  auto big = req("LOCK", "/mnt/a", {}, lockinfo(std::string(65, 'o')));
  EXPECT_EQ(big.status, 503);
  EXPECT_EQ(big.header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(big.body, "lock refused: the owner is larger than 64 bytes\n");

  auto a = req("LOCK", "/mnt/a", {}, lockinfo(std::string(64, 'o')));
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(req("LOCK", "/mnt/b", {}, lockinfo()).status, 200);
  auto full = req("LOCK", "/mnt/c", {}, lockinfo());
  EXPECT_EQ(full.status, 503);
  EXPECT_EQ(
      full.body,
      "lock refused: the locks held here are at their limit (2 locks or 1024 kB of lock data); "
      "unlock some or wait for them to expire\n");
  // A full store makes no empty resource either.
  EXPECT_EQ(req("LOCK", "/mnt/new", {}, lockinfo()).status, 503);
  EXPECT_FALSE(exists(tmp.file("new")));
  // Refreshing a held lock needs no new place.
  auto token = a.header("lock-token");
  EXPECT_EQ(req("LOCK", "/mnt/a", {{"If", "(" + token + ")"}, {"Timeout", "Second-30"}}).status,
            200);
  EXPECT_EQ(req("UNLOCK", "/mnt/a", {{"Lock-Token", token}}).status, 204);
  EXPECT_EQ(req("LOCK", "/mnt/c", {}, lockinfo()).status, 200);
}

TEST_F(LockHandler, TimeoutsAreClampedAndTheClampedValueReported) {
  make(LockLimits{});
  const long longest = LockStore::kMaxTimeout.count();
  struct Case {
    const char* header;  // nullptr: none sent
    long reported;
  };
  // The first choice in the header decides, so "Second-600, Infinite" gives 600. The 23-digit
  // value does not fit in 64 bits and must still clamp to the longest timeout.
  const Case cases[] = {
      {nullptr, longest},
      {"Infinite", longest},
      {"Infinite, Second-4100000000", longest},
      {"Second-4100000000", longest},
      {"Second-99999999999999999999999", longest},
      {"Second-600", 600},
      {"Second-600, Infinite", 600},
  };
  int n = 0;
  for (const auto& c : cases) {
    HeaderList headers;
    if (c.header) headers.emplace_back("Timeout", c.header);
    // A new name for each case avoids a conflict with the lock before it, and makes each LOCK
    // create its file and answer 201.
    auto path = "/mnt/t" + std::to_string(n++);
    auto r = req("LOCK", path, headers, lockinfo());
    EXPECT_EQ(r.status, 201) << (c.header ? c.header : "none");
    EXPECT_EQ(reported_timeout(r.body), c.reported) << (c.header ? c.header : "none") << r.body;
  }
  // And the lock ends then: "Infinite" is not for ever.
  auto r = req("LOCK", "/mnt/forever", {{"Timeout", "Infinite"}}, lockinfo());
  auto token = r.header("lock-token");
  EXPECT_EQ(req("PUT", "/mnt/forever", {}, "x").status, 423);
  // Exactly the reported timeout: a lock has ended at its expiry instant. The PUT that follows
  // answers 201, where 204 would mean the empty file was still there.
  clock += longest;
  // The lock is gone, and so is the empty resource it made.
  EXPECT_EQ(req("PUT", "/mnt/forever", {}, "x").status, 201);
  EXPECT_EQ(req("UNLOCK", "/mnt/forever", {{"Lock-Token", token}}).status, 409);
}

TEST_F(LockHandler, EmptyResourcesOfExpiredLocksGoUnlessSomeoneWroteToThem) {
  make(LockLimits{});
  auto lock = [&](const std::string& name) {
    auto r = req("LOCK", "/mnt/" + name, {{"Timeout", "Second-60"}}, lockinfo());
    EXPECT_EQ(r.status, 201) << name;
    return r.header("lock-token");
  };
  lock("abandoned");
  auto written = lock("written");
  EXPECT_EQ(req("PUT", "/mnt/written", {{"If", "(" + written + ")"}}, "content").status, 204);
  auto unlocked = lock("unlocked");
  EXPECT_EQ(req("UNLOCK", "/mnt/unlocked", {{"Lock-Token", unlocked}}).status, 204);
  auto refreshed = lock("refreshed");
  write_file(tmp.file("existing"), "");
  EXPECT_EQ(req("LOCK", "/mnt/existing", {{"Timeout", "Second-60"}}, lockinfo()).status, 200);

  clock += 59;
  EXPECT_EQ(req("LOCK", "/mnt/refreshed", {{"If", "(" + refreshed + ")"}, {"Timeout", "Second-60"}})
                .status,
            200);
  EXPECT_TRUE(exists(tmp.file("abandoned")));
  clock += 1;
  // Any request lets the handler see that the locks ended.
  EXPECT_EQ(req("OPTIONS", "/mnt/").status, 200);
  EXPECT_FALSE(exists(tmp.file("abandoned")));
  EXPECT_EQ(read_file(tmp.file("written")), "content");
  EXPECT_TRUE(exists(tmp.file("unlocked")));  // unlocked: a resource like any other
  EXPECT_TRUE(exists(tmp.file("existing")));  // not made by LOCK
  EXPECT_TRUE(exists(tmp.file("refreshed")));
  clock += 60;
  EXPECT_EQ(req("PROPFIND", "/mnt/", {{"Depth", "1"}}).status, 207);
  EXPECT_FALSE(exists(tmp.file("refreshed")));
}

}  // namespace
}  // namespace tarn::dav::testing
