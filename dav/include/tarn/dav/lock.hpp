// The in-memory lock store of WebDAV write locks (RFC 4918 section 6).
//
// Every operation takes `now` as an argument, so tests drive time; expired
// locks vanish at the next call that sees them. Safe to use from many
// threads at once. What the store holds is bounded (LockLimits): a peer that
// takes locks and never comes back is refused once the store is full, and
// its locks end at the longest timeout.
#pragma once

#include "tarn/dav/path.hpp"

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tarn::dav {

using LockClock = std::chrono::steady_clock;

struct LockDetails {
  DavPath root;                  // the locked resource
  std::chrono::seconds timeout;  // how long the lock lives unless refreshed
  std::string owner_xml;         // the client's DAV:owner content, as XML
  bool zero_depth = false;       // Depth 0: the root only, not its members
  bool shared = false;           // shared rather than exclusive
};

struct ActiveLock {
  std::string token;  // "urn:uuid:..."
  LockDetails details;
  LockClock::time_point expiry;
  // Set when the lock made an empty resource at an unmapped URL (RFC 4918
  // section 7.3): that resource's entity tag right after it was made.
  std::optional<std::string> lock_null_etag = std::nullopt;
};

// Live locks one store holds at once. A client holds a handful (one per
// open document); a thousand is far beyond real use and bounds the store
// and the empty files LOCK may create.
inline constexpr std::size_t kMaxLocks = 1000;
// Bytes of the DAV:owner content of one lock. Clients put a name or a URL
// there, well under 200 bytes; 4 KiB leaves room for a verbose one.
inline constexpr std::size_t kMaxLockOwner = 4096;
// Bytes all live locks of a store may hold together (owners, paths,
// tokens, bookkeeping): about 1 MiB of memory per store, whatever the mix.
inline constexpr std::size_t kMaxLockBytes = 1 << 20;

struct LockLimits {
  std::size_t max_locks = kMaxLocks;
  std::size_t max_owner = kMaxLockOwner;
  std::size_t max_bytes = kMaxLockBytes;
};

// Why a lock was not taken, beside conflicts.
enum class LockRefusal {
  None,
  TooMany,        // the store is full (count or bytes)
  OwnerTooLarge,  // the owner is above max_owner
};

// An empty resource made by LOCK whose lock expired: removed by the handler
// when it is still empty and unchanged.
struct AbandonedLockNull {
  DavPath path;
  std::string etag;
};

class LockStore {
 public:
  // Timeouts longer than this (including "Infinite") are cut to it, so a
  // client that vanished cannot hold a lock for good.
  static constexpr std::chrono::seconds kMaxTimeout{24 * 3600};

  // What a lock costs beyond its owner, root and token: map node, strings'
  // headers, expiry. Counted against max_bytes.
  static constexpr std::size_t kLockOverhead = 256;

  // `make_token` makes a fresh token per lock; by default a random
  // "urn:uuid:" URN.
  explicit LockStore(std::function<std::string()> make_token = {}, LockLimits limits = {});

  const LockLimits& limits() const { return limits_; }

  // Takes a lock, or answers why not: the owner is too large, the locks it
  // conflicts with (an exclusive lock conflicts with any other lock whose
  // scope overlaps; shared ones only with exclusive ones), or the store is
  // full. Checked in that order.
  struct Created {
    std::optional<ActiveLock> lock;
    std::vector<ActiveLock> conflicts;
    LockRefusal refused = LockRefusal::None;
  };
  Created create(LockClock::time_point now, LockDetails details);
  // Notes that the lock `token` made an empty resource whose entity tag is
  // `etag`; false when there is no such lock.
  bool mark_lock_null(LockClock::time_point now, std::string_view token, std::string etag);
  // The empty resources of locks that expired since the last call. At most
  // max_locks wait here; beyond that the resource is left alone.
  std::vector<AbandonedLockNull> take_abandoned(LockClock::time_point now);
  // Gives the lock `token` a new timeout; nothing when there is no such lock.
  std::optional<ActiveLock> refresh(LockClock::time_point now, std::string_view token,
                                    std::chrono::seconds timeout);
  // Removes the lock; false when there is no such lock.
  bool unlock(LockClock::time_point now, std::string_view token);
  std::optional<ActiveLock> find(LockClock::time_point now, std::string_view token);
  // The locks whose scope includes `path`: on it, or Depth infinity on one of
  // its ancestors.
  std::vector<ActiveLock> covering(LockClock::time_point now, const DavPath& path);
  // The locks whose root is `path` or lies below it.
  std::vector<ActiveLock> within(LockClock::time_point now, const DavPath& path);
  // Drops every lock rooted at or below `path` (the resource went away).
  void remove_within(LockClock::time_point now, const DavPath& path);
  // Every live lock, for checks.
  std::vector<ActiveLock> all(LockClock::time_point now);

 private:
  void expire(LockClock::time_point now);
  static bool covers(const ActiveLock& lock, const DavPath& path);
  static std::size_t cost(const ActiveLock& lock);

  std::mutex mutex_;
  std::function<std::string()> make_token_;
  LockLimits limits_;
  std::map<std::string, ActiveLock, std::less<>> locks_;
  std::size_t bytes_ = 0;  // cost() of every lock in locks_
  // No lock expires before this; lets expire() skip the scan.
  LockClock::time_point earliest_ = LockClock::time_point::max();
  std::vector<AbandonedLockNull> abandoned_;
};

// Clamps a requested timeout to (0, kMaxTimeout]; nothing means the maximum.
std::chrono::seconds clamp_timeout(std::optional<std::chrono::seconds> requested);

}  // namespace tarn::dav
