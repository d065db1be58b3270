// A budget of log lines per key (a peer's address): a peer that fails over
// and over must not fill the log, yet its first failures, and how many
// followed, stay visible.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tarn {

class LogLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  struct Limits {
    // Lines one key may log per window; the rest are counted, not logged.
    std::size_t burst = 5;
    std::chrono::milliseconds window{60000};
    // Keys followed at once. Beyond that, new keys share one budget (under
    // OTHER_KEYS), so the table cannot grow without bound either.
    std::size_t max_keys = 1024;
  };

  // The key under which keys beyond max_keys are counted.
  static constexpr std::string_view OTHER_KEYS = "other addresses";

  explicit LogLimiter(Limits limits) : limits_(limits) {}

  struct Admission {
    // Log this line.
    bool log = false;
    // Lines of this key held back before this one and not yet reported:
    // say so together with it (only set when `log` is).
    std::uint64_t held_back = 0;
    // The key the line was counted under (the key itself, or OTHER_KEYS).
    std::string key;
  };
  Admission admit(std::string_view key, Clock::time_point now);
  // Whether a line of `key` would be held back now; counts nothing.
  bool exhausted(std::string_view key, Clock::time_point now) const;

  struct Held {
    std::string key;
    std::uint64_t count;
  };
  // Forgets the keys whose window has ended, returning the lines they held
  // back, to be reported now: a peer that stops failing gets its count
  // without waiting for its next failure.
  std::vector<Held> sweep(Clock::time_point now);

  std::size_t keys() const;

 private:
  struct Entry {
    Clock::time_point window_start;
    std::size_t logged = 0;
    std::uint64_t held_back = 0;
  };
  Limits limits_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace tarn
