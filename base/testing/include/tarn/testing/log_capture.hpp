// A log back end for tests: it keeps every record, at every level.
#pragma once

#include "tarn/base/log.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tarn::testing {

struct CapturedRecord {
  log::Level level;
  std::string target;
  std::string message;
};

class LogCapture {
 public:
  // Installs the capture as the process's back end (once) with the
  // threshold at trace, and returns it.
  static LogCapture& install();

  std::vector<CapturedRecord> records() const;
  void clear();
  // Records whose message contains `text`, at `level` if given.
  std::vector<CapturedRecord> find(std::string_view text,
                                   std::optional<log::Level> level = std::nullopt) const;
  // Waits until a record containing `text` arrives.
  bool wait_for(std::string_view text, std::chrono::milliseconds timeout);

  void add(CapturedRecord record);

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<CapturedRecord> records_;
};

}  // namespace tarn::testing
