// The daemon's log back end, `TarnLogger`: every record that passes the
// threshold goes to the system log (subsystem "local.tarn.daemon", category
// = target) and, through an unbounded queue, to "daemon.log", which a
// background task writes. Logging never waits for file I/O.
#pragma once

#include "tarn/base/log.hpp"
#include "tarn/base/platform/system_log.hpp"
#include "tarn/base/queue.hpp"
#include "tarn/base/runtime.hpp"

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <shared_mutex>
#include <string>
#include <unordered_map>

namespace tarn::daemon {

inline constexpr std::string_view kLogSubsystem = "local.tarn.daemon";

// One entry of the log line queue: a line, or a flush marker.
struct LogEntry {
  std::string line;
  bool flush = false;
};
using LogQueue = UnboundedQueue<LogEntry>;

// "[" level name "] " message "\n".
std::string file_line(log::Level level, std::string_view message);

// The system log's type for a level.
platform::LogType os_log_type(log::Level level);

// The text the system log receives: NUL characters become "(null)".
std::string os_log_text(std::string_view message);

class OsLogSink {
 public:
  explicit OsLogSink(std::string subsystem) : subsystem_(std::move(subsystem)) {}
  void emit(const log::Record& record);

 private:
  platform::SystemLogHandle* handle(std::string_view target);

  std::string subsystem_;
  std::shared_mutex mutex_;
  std::unordered_map<std::string, platform::SystemLogHandle*> handles_;
};

class TarnLogger final : public log::Logger {
 public:
  TarnLogger(std::string subsystem, LogQueue::Sender sender)
      : sink_(std::move(subsystem)), sender_(std::move(sender)) {}
  bool enabled(log::Level level, std::string_view target) const override;
  void log(const log::Record& record) override;
  void flush() override;

 private:
  OsLogSink sink_;
  LogQueue::Sender sender_;
};

// The size at which "daemon.log" is moved to "daemon.log.1" (replacing the
// one before) and begun anew. Anybody who can reach the port can make the
// daemon log, and the storage directory shares the device's disk with the
// user's data: the two files stay within twice this plus one line. 10 MB
// holds days of a device's ordinary log.
inline constexpr std::uint64_t kMaxLogFileSize = 10 << 20;

// The permission bits of "daemon.log", its rotation and "crash.log", set
// whatever the creation mask: the owner (root) alone writes them, anybody
// may read them (the companion app shows them). The launchd job's mask
// alone would leave them writable by others.
inline constexpr mode_t kLogFileMode = 0644;

// Writes the queue's lines to "daemon.log" in `storage`, truncating it
// first. A line that would take the file past `max_file_size` goes to a
// new file, the full one becoming "daemon.log.1": lines are never split.
// Panics with "failed to open log file" when the file cannot be opened;
// ends when every sender is gone.
Task<void> log_writer(std::filesystem::path storage, LogQueue::Receiver receiver,
                      std::uint64_t max_file_size = kMaxLogFileSize);

// Logging set-up, the first step of start-up after the crash-log hook
// (run_daemon installs the hook before it, so that a writer task that
// cannot open "daemon.log" panics into the hook): makes the queue, sets the
// threshold (info), spawns the writer task and installs the back end, whose
// system log sink comes with it. Fails with "failed to set up logger" when
// a back end is already installed.
Result<void> setup_logging(const std::filesystem::path& storage, const Executor& ex,
                           std::uint64_t max_file_size = kMaxLogFileSize);

}  // namespace tarn::daemon
