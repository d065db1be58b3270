#include "tarn/dav/lock.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <random>

namespace tarn::dav {
namespace {

using namespace std::chrono_literals;
const LockClock::time_point T0{};

// Dereferences the parse result unchecked, so it must be given valid path text.
DavPath P(std::string_view t) { return *DavPath::from_text(t); }

// Defaults to an exclusive lock of infinite depth for 60 seconds. The parameters take shared
// before zero_depth while the aggregate takes zero_depth first; both are bool, so a swap would
// compile and silently change the lock.
LockDetails details(std::string_view root, bool shared = false, bool zero_depth = false,
                    std::chrono::seconds timeout = 60s, std::string owner = {}) {
  return LockDetails{P(root), timeout, std::move(owner), zero_depth, shared};
}

// Gives predictable tokens, starting at urn:uuid:t1. The count sits behind a shared_ptr so that
// copies of the function continue one sequence and cannot repeat a token.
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
      {"depth 0 lock on parent misses child lock", details("/a/b"), details("/a", false, true),
       false},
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
  // The new timeout counts from the refresh and is not added to the old expiry: 9s + 10s ends at
  // 19s, not 20s. The lock is therefore found at 18s and gone at 19s.
  EXPECT_TRUE(store.refresh(T0 + 9s, l.lock->token, 10s));
  EXPECT_TRUE(store.find(T0 + 18s, l.lock->token));
  EXPECT_FALSE(store.find(T0 + 19s, l.lock->token));
  EXPECT_TRUE(store.create(T0 + 19s, details("/a")).lock);  // the expired one is gone
  EXPECT_FALSE(store.unlock(T0 + 19s, "urn:uuid:nope"));
  // No timeout asked for means the longest one, and so does anything above it.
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
  // The prefix urn:uuid: is 9 characters and the UUID in its text form 36.
  EXPECT_EQ(a.lock->token.size(), 45u);
  EXPECT_NE(a.lock->token, b.lock->token);
}

TEST(LockStore, LimitsRefuseAtTheirEdge) {
  const LockLimits small{.max_locks = 3, .max_owner = 10};
  // Each lock below costs the overhead, a token of 11 bytes, a root of 2
  // and its owner: room for two locks with 10-byte owners and a third
  // without one, to the byte.
  const std::size_t bare = LockStore::kLockOverhead + 11 + 2;
  const LockLimits tight{.max_locks = 3, .max_owner = 10, .max_bytes = 2 * (bare + 10) + bare};
  struct Case {
    const char* name;
    LockLimits limits;
    std::vector<LockDetails> before;  // taken first, all must succeed
    LockDetails next;
    LockRefusal want;
  };
  const std::string ten(10, 'o');
  const Case cases[] = {
      {"owner at the cap", small, {}, details("/a", false, false, 60s, ten), LockRefusal::None},
      {"owner one above",
       small,
       {},
       details("/a", false, false, 60s, ten + "o"),
       LockRefusal::OwnerTooLarge},
      {"last place", small, {details("/a"), details("/b")}, details("/c"), LockRefusal::None},
      {"count full",
       small,
       {details("/a"), details("/b"), details("/c")},
       details("/d"),
       LockRefusal::TooMany},
      {"shared locks count too",
       small,
       {details("/a", true), details("/a", true), details("/a", true)},
       details("/a", true),
       LockRefusal::TooMany},
      {"bytes full before the count",
       tight,
       {details("/a", false, false, 60s, ten), details("/b", false, false, 60s, ten)},
       details("/c", false, false, 60s, ten),
       LockRefusal::TooMany},
      {"a smaller one still fits",
       tight,
       {details("/a", false, false, 60s, ten), details("/b", false, false, 60s, ten)},
       details("/c"),
       LockRefusal::None},
      {"conflict reported before fullness",
       small,
       {details("/a"), details("/b"), details("/c")},
       details("/a"),
       LockRefusal::None},
  };
  for (const auto& c : cases) {
    LockStore store(counter_tokens(), c.limits);
    for (const auto& d : c.before) ASSERT_TRUE(store.create(T0, d).lock) << c.name;
    auto got = store.create(T0, c.next);
    EXPECT_EQ(got.refused, c.want) << c.name;
    bool conflict = !got.conflicts.empty();
    EXPECT_EQ(got.lock.has_value(), c.want == LockRefusal::None && !conflict) << c.name;
  }

  // A full store takes locks again as soon as one goes, by unlock, expiry
  // or the removal of its resource.
  LockStore store(counter_tokens(), LockLimits{.max_locks = 2});
  auto a = store.create(T0, details("/a", false, false, 10s));
  auto b = store.create(T0, details("/b/c", false, false, 100s));
  ASSERT_TRUE(a.lock && b.lock);
  EXPECT_EQ(store.create(T0, details("/x")).refused, LockRefusal::TooMany);
  EXPECT_TRUE(store.unlock(T0, a.lock->token));
  auto c = store.create(T0, details("/c", false, false, 10s));
  EXPECT_TRUE(c.lock);
  EXPECT_EQ(store.create(T0 + 9s, details("/x")).refused, LockRefusal::TooMany);
  EXPECT_TRUE(store.create(T0 + 10s, details("/x")).lock);
  store.remove_within(T0 + 10s, P("/b"));
  EXPECT_TRUE(store.create(T0 + 10s, details("/y")).lock);
}

TEST(LockStore, TheRealLimitsHoldAtTheirEdge) {
  LockStore store;
  for (std::size_t i = 0; i < kMaxLocks; ++i) {
    ASSERT_TRUE(
        store
            .create(T0, details("/f" + std::to_string(i), false, false, 60s, "<D:href>me</D:href>"))
            .lock)
        << i;
  }
  EXPECT_EQ(store.create(T0, details("/one-more")).refused, LockRefusal::TooMany);

  // Owners at the cap run into the byte budget long before the count.
  LockStore big;
  const std::string owner(kMaxLockOwner, 'o');
  std::size_t taken = 0;
  while (taken <= kMaxLocks &&
         big.create(T0, details("/g" + std::to_string(taken), false, false, 60s, owner)).lock) {
    ++taken;
  }
  EXPECT_LT(taken, kMaxLocks);
  EXPECT_GE(taken * (kMaxLockOwner + LockStore::kLockOverhead), kMaxLockBytes * 9 / 10);
  EXPECT_LE(taken * kMaxLockOwner, kMaxLockBytes);
  EXPECT_EQ(
      big.create(T0, details("/h", false, false, 60s, std::string(kMaxLockOwner + 1, 'o'))).refused,
      LockRefusal::OwnerTooLarge);
  // "Infinite" and huge timeouts end after the longest one.
  LockStore timed;
  auto forever = timed.create(T0, details("/t", false, false, std::chrono::seconds::max()));
  ASSERT_TRUE(forever.lock);
  EXPECT_EQ(forever.lock->expiry, T0 + LockStore::kMaxTimeout);
  EXPECT_TRUE(timed.find(T0 + LockStore::kMaxTimeout - 1s, forever.lock->token));
  EXPECT_FALSE(timed.find(T0 + LockStore::kMaxTimeout, forever.lock->token));
}

// A marked lock that expires leaves a path and etag for take_abandoned to return. Unlocking it, or
// removing its resource, discards the mark, and a refresh only postpones it.
TEST(LockStore, ExpiredLockNullsAreHandedBackOnce) {
  LockStore store(counter_tokens());
  auto expires = store.create(T0, details("/made", false, false, 10s));
  auto unlocked = store.create(T0, details("/unlocked", false, false, 10s));
  auto refreshed = store.create(T0, details("/refreshed", false, false, 10s));
  auto plain = store.create(T0, details("/plain", false, false, 10s));
  auto deleted = store.create(T0, details("/gone/x", false, false, 10s));
  // plain is left out on purpose: it expires with the others but has no mark, so it must not be
  // handed back.
  for (const auto* l : {&expires, &unlocked, &refreshed, &deleted}) {
    ASSERT_TRUE(store.mark_lock_null(T0, l->lock->token, "etag of " + l->lock->details.root.str()));
  }
  EXPECT_FALSE(store.mark_lock_null(T0, "urn:uuid:nope", "x"));
  EXPECT_TRUE(store.unlock(T0, unlocked.lock->token));
  store.remove_within(T0, P("/gone"));
  EXPECT_TRUE(store.take_abandoned(T0 + 9s).empty());
  ASSERT_TRUE(store.refresh(T0 + 9s, refreshed.lock->token, 10s));
  auto first = store.take_abandoned(T0 + 10s);
  // Only /made qualifies at 10s. /unlocked and /gone/x lost their marks with their locks, /plain
  // never had one, and /refreshed now runs until 19s.
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].path, P("/made"));
  EXPECT_EQ(first[0].etag, "etag of /made");
  // Taking the list empties it, so asking again at the same instant gives nothing.
  EXPECT_TRUE(store.take_abandoned(T0 + 10s).empty());
  auto second = store.take_abandoned(T0 + 19s);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].path, P("/refreshed"));

  // Nobody asking does not make the waiting list grow without end.
  LockStore capped(counter_tokens(), LockLimits{.max_locks = 2});
  // Rounds start at 0s, 20s and 40s with 10s locks, so the earlier pair has always expired and
  // both places are free. Six marked locks expire in all, but no more than max_locks, here 2, are
  // kept waiting.
  for (int round = 0; round < 3; ++round) {
    auto now = T0 + std::chrono::seconds(20 * round);
    for (const char* root : {"/p", "/q"}) {
      auto l = capped.create(now, details(root, false, false, 10s));
      ASSERT_TRUE(l.lock);
      capped.mark_lock_null(now, l.lock->token, "e");
    }
  }
  EXPECT_EQ(capped.take_abandoned(T0 + 100s).size(), 2u);
}

// A randomised run against a plain model, with the invariant checked after
// every step: no two live locks overlap unless both are shared, and the
// store agrees with the model about which locks live and what they cover.
TEST(LockStore, RandomisedAgainstAModel) {
  const std::vector<std::string> paths = {"/", "/a", "/a/b", "/a/b/c", "/a/d", "/e", "/e/f"};
  std::mt19937 rng(12345);
  auto pick = [&](std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
  };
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
        for (const auto& m : model)
          conflict = conflict || (overlap(m.d, d) && !(m.d.shared && d.shared));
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
      case 4: now += std::chrono::seconds(pick(4)); break;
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

// The same against a model that knows the limits and the empty resources
// of LOCK: the store refuses exactly when the model is full, and hands back
// exactly the marked locks that expired, once each.
TEST(LockStore, RandomisedAgainstAModelOfTheLimits) {
  const std::vector<std::string> paths = {"/", "/a", "/a/b", "/e", "/e/f"};
  const LockLimits limits{
      .max_locks = 6, .max_owner = 40, .max_bytes = 5 * (LockStore::kLockOverhead + 40)};
  std::mt19937 rng(4242);
  auto pick = [&](std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
  };
  // Tokens of one length (16 bytes), so the model can price a lock before
  // it is made.
  auto n = std::make_shared<int>(0);
  LockStore store([n] { return fmt::format("urn:uuid:{:07}", ++*n); }, limits);
  struct ModelLock {
    std::string token;
    LockDetails d;
    LockClock::time_point expiry;
    std::optional<std::string> etag;
  };
  auto cost = [](const ModelLock& m) {
    return LockStore::kLockOverhead + 16 + m.d.root.str().size() + m.d.owner_xml.size() +
           (m.etag ? m.etag->size() : 0);
  };
  std::vector<ModelLock> model;
  std::vector<std::pair<std::string, std::string>> abandoned;  // path, etag
  auto now = T0;
  auto overlap = [](const LockDetails& x, const LockDetails& y) {
    if (x.root == y.root) return true;
    if (x.root.contains(y.root)) return !x.zero_depth;
    if (y.root.contains(x.root)) return !y.zero_depth;
    return false;
  };
  auto expire = [&] {
    std::erase_if(model, [&](const ModelLock& m) {
      if (m.expiry > now) return false;
      if (m.etag && abandoned.size() < limits.max_locks)
        abandoned.emplace_back(m.d.root.str(), *m.etag);
      return true;
    });
  };
  int refused_full = 0, refused_owner = 0;
  for (int step = 0; step < 20000; ++step) {
    switch (pick(6)) {
      case 0:
      case 1:
      case 2: {
        static const std::size_t owner_sizes[] = {0, 8, 40, 41};
        ModelLock m{{},
                    details(paths[pick(paths.size())], pick(4) != 0, pick(3) == 0,
                            std::chrono::seconds(1 + pick(30)),
                            std::string(owner_sizes[pick(4)], 'o')),
                    {},
                    {}};
        expire();
        bool conflict = false;
        for (const auto& o : model)
          conflict = conflict || (overlap(o.d, m.d) && !(o.d.shared && m.d.shared));
        std::size_t bytes = 0;
        for (const auto& o : model) bytes += cost(o);
        LockRefusal want = m.d.owner_xml.size() > limits.max_owner ? LockRefusal::OwnerTooLarge
                           : conflict                              ? LockRefusal::None
                           : model.size() >= limits.max_locks || bytes + cost(m) > limits.max_bytes
                               ? LockRefusal::TooMany
                               : LockRefusal::None;
        auto got = store.create(now, m.d);
        ASSERT_EQ(got.refused, want) << "step " << step;
        ASSERT_EQ(got.lock.has_value(), want == LockRefusal::None && !conflict) << "step " << step;
        refused_full += want == LockRefusal::TooMany;
        refused_owner += want == LockRefusal::OwnerTooLarge;
        if (got.lock) {
          m.token = got.lock->token;
          m.expiry = now + m.d.timeout;
          if (pick(2) == 0) {
            m.etag = "tag-" + m.token;
            ASSERT_TRUE(store.mark_lock_null(now, m.token, *m.etag));
          }
          model.push_back(std::move(m));
        }
        break;
      }
      case 3:
        expire();
        if (!model.empty()) {
          auto i = pick(model.size());
          ASSERT_TRUE(store.unlock(now, model[i].token));
          model.erase(model.begin() + static_cast<std::ptrdiff_t>(i));
        }
        break;
      case 4: {
        expire();
        auto got = store.take_abandoned(now);
        ASSERT_EQ(got.size(), abandoned.size()) << "step " << step;
        for (std::size_t i = 0; i < got.size(); ++i) {
          ASSERT_EQ(got[i].path.str(), abandoned[i].first) << "step " << step;
          ASSERT_EQ(got[i].etag, abandoned[i].second) << "step " << step;
        }
        abandoned.clear();
        break;
      }
      case 5: now += std::chrono::seconds(pick(6)); break;
    }
    expire();
    ASSERT_EQ(store.all(now).size(), model.size()) << "step " << step;
  }
  // The run reached both limits often enough to mean something.
  EXPECT_GT(refused_full, 100);
  EXPECT_GT(refused_owner, 100);
}

}  // namespace
}  // namespace tarn::dav
