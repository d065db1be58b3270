/*
 * Limits how many log lines each key may write per time window and counts those held back. admit
 * opens or renews a key's window and decides, exhausted peeks without changing anything, and sweep
 * removes finished windows and hands back their unreported counts. One mutex guards the shared
 * map.
 */
#include "tarn/base/log_limiter.hpp"

namespace tarn {

LogLimiter::Admission LogLimiter::admit(std::string_view key, Clock::time_point now) {
  std::lock_guard guard(mutex_);
  std::string name(key);
  auto it = entries_.find(name);
  if (it == entries_.end()) {
    // Once max_keys entries exist, new keys share the OTHER_KEYS entry, so the map outgrows the
    // limit by one entry at most.
    if (entries_.size() >= limits_.max_keys) name = std::string(OTHER_KEYS);
    it = entries_.try_emplace(name, Entry{now}).first;
  }
  Entry& e = it->second;
  if (now - e.window_start >= limits_.window) {
    e.window_start = now;
    e.logged = 0;
  }
  Admission out;
  out.key = it->first;
  if (e.logged < limits_.burst) {
    ++e.logged;
    out.log = true;
    // With a burst of 2, five calls in one window log two and hold back three; the next window's
    // first call logs and carries the 3.
    out.held_back = e.held_back;
    e.held_back = 0;
  } else {
    ++e.held_back;
  }
  return out;
}

bool LogLimiter::exhausted(std::string_view key, Clock::time_point now) const {
  std::lock_guard guard(mutex_);
  auto it = entries_.find(std::string(key));
  if (it == entries_.end()) {
    if (entries_.size() < limits_.max_keys) return false;
    it = entries_.find(std::string(OTHER_KEYS));
    if (it == entries_.end()) return false;
  }
  const Entry& e = it->second;
  return now - e.window_start < limits_.window && e.logged >= limits_.burst;
}

std::vector<LogLimiter::Held> LogLimiter::sweep(Clock::time_point now) {
  std::lock_guard guard(mutex_);
  std::vector<Held> out;
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (now - it->second.window_start < limits_.window) {
      ++it;
      continue;
    }
    if (it->second.held_back > 0) out.push_back({it->first, it->second.held_back});
    it = entries_.erase(it);
  }
  return out;
}

std::size_t LogLimiter::keys() const {
  std::lock_guard guard(mutex_);
  return entries_.size();
}

}  // namespace tarn
