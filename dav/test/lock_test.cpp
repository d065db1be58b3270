#include "tarn/dav/lock.hpp"

#include <gtest/gtest.h>

#include <random>

namespace tarn::dav {
namespace {

using namespace std::chrono_literals;
const LockClock::time_point T0{};

DavPath P(std::string_view t) { return *DavPath::from_text(t); }

LockDetails details(std::string_view root, bool shared = false, bool zero_depth = false,
                    std::chrono::seconds timeout = 60s) {
  return LockDetails{P(root), timeout, "", zero_depth, shared};
}

std::function<std::string()> counter_tokens() {
  auto n = std::make_shared<int>(0);
  return [n] { return "urn:uuid:t" + std::to_string(++*n); };
}

TEST(LockStore, ConflictsFollowScopeAndDepth) {
  struct Case {
    const char* name;
    LockDetails first;
    LockDetails second;
    bool conflict;
  };
  const Case cases[] = {
      {"same resource, exclusive", details("/a"), details("/a"), true},
      {"same resource, both shared", details("/a", true), details("/a", true), false},
      {"shared then exclusive", details("/a", true), details("/a"), true},
      {"infinite parent covers child", details("/a"), details("/a/b"), true},
      {"depth 0 parent leaves child", details("/a", false, true), details("/a/b"), false},
      {"infinite child lock blocks parent", details("/a/b"), details("/a"), true},
      {"depth 0 lock on parent misses child lock", details("/a/b"), details("/a", false, true), false},
      {"siblings", details("/a"), details("/b"), false},
      {"name prefix is not a parent", details("/a"), details("/ab"), false},
  };
  for (const auto& c : cases) {
    LockStore store(counter_tokens());
    ASSERT_TRUE(store.create(T0, c.first).lock) << c.name;
    auto second = store.create(T0, c.second);
    EXPECT_EQ(!second.lock, c.conflict) << c.name;
    EXPECT_EQ(second.conflicts.size(), c.conflict ? 1u : 0u) << c.name;
  }
}

TEST(LockStore, LocksExpireRefreshAndUnlock) {
  LockStore store(counter_tokens());
  auto l = store.create(T0, details("/a", false, false, 10s));
  ASSERT_TRUE(l.lock);
  EXPECT_EQ(l.lock->token, "urn:uuid:t1");
  EXPECT_TRUE(store.find(T0 + 9s, l.lock->token));
  EXPECT_TRUE(store.refresh(T0 + 9s, l.lock->token, 10s));
  EXPECT_TRUE(store.find(T0 + 18s, l.lock->token));
  EXPECT_FALSE(store.find(T0 + 19s, l.lock->token));
  EXPECT_TRUE(store.create(T0 + 19s, details("/a")).lock);  // the expired one is gone
  EXPECT_FALSE(store.unlock(T0 + 19s, "urn:uuid:nope"));
  EXPECT_EQ(clamp_timeout(std::nullopt), LockStore::kMaxTimeout);
  EXPECT_EQ(clamp_timeout(10000000s), LockStore::kMaxTimeout);
  EXPECT_EQ(clamp_timeout(30s), 30s);
}

TEST(LockStore, DefaultTokensAreUniqueUuidUrns) {
  LockStore store;
  auto a = store.create(T0, details("/a"));
  auto b = store.create(T0, details("/b"));
  ASSERT_TRUE(a.lock && b.lock);
  EXPECT_TRUE(a.lock->token.starts_with("urn:uuid:"));
  EXPECT_EQ(a.lock->token.size(), 45u);
  EXPECT_NE(a.lock->token, b.lock->token);
}

// A randomised run against a plain model, with the invariant checked after
// every step: no two live locks overlap unless both are shared, and the
// store agrees with the model about which locks live and what they cover.
TEST(LockStore, RandomisedAgainstAModel) {
  const std::vector<std::string> paths = {"/", "/a", "/a/b", "/a/b/c", "/a/d", "/e", "/e/f"};
  std::mt19937 rng(12345);
  auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
  LockStore store(counter_tokens());
  struct ModelLock {
    std::string token;
    LockDetails d;
    LockClock::time_point expiry;
  };
  std::vector<ModelLock> model;
  auto now = T0;
  auto overlap = [](const LockDetails& x, const LockDetails& y) {
    if (x.root == y.root) return true;
    if (x.root.contains(y.root)) return !x.zero_depth;
    if (y.root.contains(x.root)) return !y.zero_depth;
    return false;
  };
  for (int step = 0; step < 5000; ++step) {
    std::erase_if(model, [&](const ModelLock& m) { return m.expiry <= now; });
    switch (pick(5)) {
      case 0:
      case 1: {
        auto d = details(paths[pick(paths.size())], pick(2) == 0, pick(3) == 0,
                         std::chrono::seconds(1 + pick(30)));
        bool conflict = false;
        for (const auto& m : model) conflict = conflict || (overlap(m.d, d) && !(m.d.shared && d.shared));
        auto got = store.create(now, d);
        ASSERT_EQ(!got.lock, conflict) << "step " << step;
        if (got.lock) model.push_back({got.lock->token, d, now + d.timeout});
        break;
      }
      case 2:
        if (!model.empty()) {
          auto i = pick(model.size());
          ASSERT_TRUE(store.unlock(now, model[i].token));
          model.erase(model.begin() + static_cast<std::ptrdiff_t>(i));
        }
        break;
      case 3:
        if (!model.empty()) {
          auto i = pick(model.size());
          auto t = std::chrono::seconds(1 + pick(30));
          ASSERT_TRUE(store.refresh(now, model[i].token, t));
          model[i].expiry = now + t;
        }
        break;
      case 4:
        now += std::chrono::seconds(pick(4));
        break;
    }
    std::erase_if(model, [&](const ModelLock& m) { return m.expiry <= now; });
    auto live = store.all(now);
    ASSERT_EQ(live.size(), model.size()) << "step " << step;
    for (std::size_t i = 0; i < live.size(); ++i) {
      for (std::size_t j = i + 1; j < live.size(); ++j) {
        ASSERT_FALSE(overlap(live[i].details, live[j].details) &&
                     !(live[i].details.shared && live[j].details.shared))
            << "step " << step;
      }
    }
    const auto& probe = paths[pick(paths.size())];
    std::size_t want = 0;
    for (const auto& m : model) {
      want += m.d.root == P(probe) || (!m.d.zero_depth && m.d.root.contains(P(probe)));
    }
    ASSERT_EQ(store.covering(now, P(probe)).size(), want) << "step " << step;
  }
}

}  // namespace
}  // namespace tarn::dav
