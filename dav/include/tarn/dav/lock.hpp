// The in-memory lock store of WebDAV write locks (RFC 4918 section 6).
//
// Every operation takes `now` as an argument, so tests drive time; expired
// locks vanish at the next call that sees them. Safe to use from many
// threads at once.
#pragma once

#include "tarn/dav/path.hpp"

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tarn::dav {

using LockClock = std::chrono::steady_clock;

struct LockDetails {
  DavPath root;                   // the locked resource
  std::chrono::seconds timeout;   // how long the lock lives unless refreshed
  std::string owner_xml;          // the client's DAV:owner content, as XML
  bool zero_depth = false;        // Depth 0: the root only, not its members
  bool shared = false;            // shared rather than exclusive
};

struct ActiveLock {
  std::string token;  // "urn:uuid:..."
  LockDetails details;
  LockClock::time_point expiry;
};

class LockStore {
 public:
  // Timeouts longer than this (including "Infinite") are cut to it, so a
  // client that vanished cannot hold a lock for good.
  static constexpr std::chrono::seconds kMaxTimeout{24 * 3600};

  // `make_token` makes a fresh token per lock; by default a random
  // "urn:uuid:" URN.
  explicit LockStore(std::function<std::string()> make_token = {});

  // Takes a lock, or answers the locks it conflicts with (an exclusive
  // lock conflicts with any other lock whose scope overlaps; shared ones
  // only with exclusive ones).
  struct Created {
    std::optional<ActiveLock> lock;
    std::vector<ActiveLock> conflicts;
  };
  Created create(LockClock::time_point now, LockDetails details);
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

  std::mutex mutex_;
  std::function<std::string()> make_token_;
  std::map<std::string, ActiveLock, std::less<>> locks_;
};

// Clamps a requested timeout to (0, kMaxTimeout]; nothing means the maximum.
std::chrono::seconds clamp_timeout(std::optional<std::chrono::seconds> requested);

}  // namespace tarn::dav
