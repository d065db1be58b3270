#include "tarn/dav/lock.hpp"

#include "tarn/base/platform/random.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <utility>

namespace tarn::dav {

namespace {

std::string random_urn() {
  std::array<std::uint8_t, 16> b{};
  if (!platform::random_bytes(b)) {
    // The system's random source failing is not something a client can
    // cause; a counter still gives unique tokens for this process.
    static std::atomic<std::uint64_t> counter{0};
    auto n = counter.fetch_add(1);
    for (int i = 0; i < 8; ++i)
      b[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n >> (8 * i));
  }
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);  // variant 1
  return fmt::format(
      "urn:uuid:{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-"
      "{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}",
      b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
      b[15]);
}

// An ancestor lock matters only if it reaches down, and a requested root above an existing lock
// matters only if the request reaches down. A deep lock on /a meets a request for /a/b, but a
// depth-zero one does not.
bool overlaps(const ActiveLock& a, const DavPath& root, bool zero_depth) {
  if (a.details.root == root) return true;
  if (a.details.root.contains(root)) return !a.details.zero_depth;
  if (root.contains(a.details.root)) return !zero_depth;
  return false;
}

}  // namespace

// A missing, zero, negative or too long request gets the maximum, so a lock always has a finite,
// positive timeout.
std::chrono::seconds clamp_timeout(std::optional<std::chrono::seconds> requested) {
  if (!requested || *requested <= std::chrono::seconds(0) || *requested > LockStore::kMaxTimeout) {
    return LockStore::kMaxTimeout;
  }
  return *requested;
}

// An empty make_token falls back to random_urn.
LockStore::LockStore(std::function<std::string()> make_token, LockLimits limits)
    : make_token_(make_token ? std::move(make_token) : random_urn), limits_(limits) {}

// Whoever changes a field counted here must subtract the old cost from bytes_ and add the new one,
// as mark_lock_null does, or the total drifts.
std::size_t LockStore::cost(const ActiveLock& lock) {
  return kLockOverhead + lock.token.size() + lock.details.root.str().size() +
         lock.details.owner_xml.size() + (lock.lock_null_etag ? lock.lock_null_etag->size() : 0);
}

bool LockStore::covers(const ActiveLock& lock, const DavPath& path) {
  if (lock.details.root == path) return true;
  return !lock.details.zero_depth && lock.details.root.contains(path);
}

// The caller must hold the mutex. earliest_ is never later than the first real expiry, so most
// calls can return at once; a scan recomputes it. A lock whose expiry equals `now` has lapsed.
void LockStore::expire(LockClock::time_point now) {
  if (now < earliest_) return;
  earliest_ = LockClock::time_point::max();
  for (auto it = locks_.begin(); it != locks_.end();) {
    const ActiveLock& l = it->second;
    if (l.expiry > now) {
      earliest_ = std::min(earliest_, l.expiry);
      ++it;
      continue;
    }
    // The cap keeps this list bounded if nobody collects it.
    if (l.lock_null_etag && abandoned_.size() < limits_.max_locks) {
      abandoned_.push_back({l.details.root, *l.lock_null_etag});
    }
    bytes_ -= cost(l);
    it = locks_.erase(it);
  }
}

LockStore::Created LockStore::create(LockClock::time_point now, LockDetails details) {
  Created out;
  // Checked before taking the mutex, as it needs no shared state.
  if (details.owner_xml.size() > limits_.max_owner) {
    out.refused = LockRefusal::OwnerTooLarge;
    return out;
  }
  std::lock_guard lock(mutex_);
  expire(now);
  for (const auto& [token, l] : locks_) {
    // Two overlapping locks can coexist only when both are shared.
    if (overlaps(l, details.root, details.zero_depth) && !(l.details.shared && details.shared)) {
      out.conflicts.push_back(l);
    }
  }
  // Conflicts are reported before the limits are tested, so a full table still tells the client
  // who holds the path.
  if (!out.conflicts.empty()) return out;
  details.timeout = clamp_timeout(details.timeout);
  // The token is redrawn while it is already in use, so a supplied generator has to vary its
  // results. This comes before the cost is taken, which depends on the token's length.
  ActiveLock a{make_token_(), std::move(details), {}};
  a.expiry = now + a.details.timeout;
  while (locks_.contains(a.token)) a.token = make_token_();
  auto c = cost(a);
  if (locks_.size() >= limits_.max_locks || bytes_ + c > limits_.max_bytes) {
    out.refused = LockRefusal::TooMany;
    return out;
  }
  bytes_ += c;
  earliest_ = std::min(earliest_, a.expiry);
  locks_.emplace(a.token, a);
  out.lock = std::move(a);
  return out;
}

bool LockStore::mark_lock_null(LockClock::time_point now, std::string_view token,
                               std::string etag) {
  std::lock_guard lock(mutex_);
  expire(now);
  auto it = locks_.find(token);
  if (it == locks_.end()) return false;
  // An entity tag is a few dozen bytes; it is not worth refusing over.
  bytes_ -= cost(it->second);
  it->second.lock_null_etag = std::move(etag);
  bytes_ += cost(it->second);
  return true;
}

std::vector<AbandonedLockNull> LockStore::take_abandoned(LockClock::time_point now) {
  std::lock_guard lock(mutex_);
  expire(now);
  // Expiring first includes locks that lapsed just now; the exchange empties the list, so each
  // entry is handed out once.
  return std::exchange(abandoned_, {});
}

std::optional<ActiveLock> LockStore::refresh(LockClock::time_point now, std::string_view token,
                                             std::chrono::seconds timeout) {
  std::lock_guard lock(mutex_);
  expire(now);
  auto it = locks_.find(token);
  if (it == locks_.end()) return std::nullopt;
  it->second.details.timeout = clamp_timeout(timeout);
  it->second.expiry = now + it->second.details.timeout;
  // A shorter timeout may bring the earliest expiry forward; a longer one
  // leaves earliest_ early, which only costs one scan that sets it right.
  earliest_ = std::min(earliest_, it->second.expiry);
  return it->second;
}

// False means the token is unknown or its lock has lapsed. A lock released here is not added to
// abandoned_.
bool LockStore::unlock(LockClock::time_point now, std::string_view token) {
  std::lock_guard lock(mutex_);
  expire(now);
  auto it = locks_.find(token);
  if (it == locks_.end()) return false;
  bytes_ -= cost(it->second);
  locks_.erase(it);
  return true;
}

std::optional<ActiveLock> LockStore::find(LockClock::time_point now, std::string_view token) {
  std::lock_guard lock(mutex_);
  expire(now);
  auto it = locks_.find(token);
  if (it == locks_.end()) return std::nullopt;
  return it->second;
}

// Looks upward, for locks that reach `path` from it or from above, whereas within looks downward,
// for locks rooted below it.
std::vector<ActiveLock> LockStore::covering(LockClock::time_point now, const DavPath& path) {
  std::lock_guard lock(mutex_);
  expire(now);
  std::vector<ActiveLock> out;
  for (const auto& [token, l] : locks_) {
    if (covers(l, path)) out.push_back(l);
  }
  return out;
}

std::vector<ActiveLock> LockStore::within(LockClock::time_point now, const DavPath& path) {
  std::lock_guard lock(mutex_);
  expire(now);
  std::vector<ActiveLock> out;
  for (const auto& [token, l] : locks_) {
    if (path.contains(l.details.root)) out.push_back(l);
  }
  return out;
}

// These locks go without being recorded in abandoned_. earliest_ may stay too early, which costs
// only one extra scan.
void LockStore::remove_within(LockClock::time_point now, const DavPath& path) {
  std::lock_guard lock(mutex_);
  expire(now);
  for (auto it = locks_.begin(); it != locks_.end();) {
    if (path.contains(it->second.details.root)) {
      bytes_ -= cost(it->second);
      it = locks_.erase(it);
    } else {
      ++it;
    }
  }
}

std::vector<ActiveLock> LockStore::all(LockClock::time_point now) {
  std::lock_guard lock(mutex_);
  expire(now);
  std::vector<ActiveLock> out;
  for (const auto& [token, l] : locks_) out.push_back(l);
  return out;
}

}  // namespace tarn::dav
