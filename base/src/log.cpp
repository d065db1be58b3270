#include "tarn/base/log.hpp"

#include <mutex>

namespace tarn::log {

namespace {
std::once_flag installed_once;
std::atomic<Logger*> installed{nullptr};
}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
    case Level::Off: break;
  }
  return "OFF";
}

Result<void> set_logger(std::unique_ptr<Logger> logger) {
  bool first = false;
  std::call_once(installed_once, [&] {
    // Owned for the life of the process: records may be emitted from any
    // thread until the very end, so the back end is never destroyed.
    installed.store(logger.release(), std::memory_order_release);
    first = true;
  });
  if (!first) {
    return Error::msg("attempted to set a logger after the logging system was already initialized");
  }
  return {};
}

Logger* logger() { return installed.load(std::memory_order_acquire); }

namespace detail {
void emit(Level level, std::string_view target, const char* file, unsigned line,
          std::string_view message) {
  Logger* l = logger();
  if (l == nullptr || !l->enabled(level, target)) return;
  l->log(Record{level, target, message, file, line});
}
}  // namespace detail

}  // namespace tarn::log
