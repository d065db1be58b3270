// The process-wide logging facade.
//
// A record has a level, a target (the emitting module's path, such as
// "tarn_server::server") and a message. The threshold is checked with one
// atomic load before anything is formatted, so records below it cost
// nothing. One back end may be installed per process.
#pragma once

#include "tarn/base/result.hpp"

#include <fmt/format.h>

#include <atomic>
#include <memory>
#include <string_view>

namespace tarn::log {

enum class Level : int { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
std::string_view level_name(Level level);

struct Record {
  Level level;
  std::string_view target;
  std::string_view message;
  const char* file;
  unsigned line;
};

class Logger {
 public:
  virtual ~Logger() = default;
  virtual bool enabled(Level level, std::string_view target) const = 0;
  virtual void log(const Record& record) = 0;
  virtual void flush() = 0;
};

// Installs the process-wide back end. Only the first call succeeds; the
// logger lives for the rest of the process.
Result<void> set_logger(std::unique_ptr<Logger> logger);
Logger* logger();

namespace detail {
inline std::atomic<int> max_level{0};
void emit(Level level, std::string_view target, const char* file, unsigned line,
          std::string_view message);
}  // namespace detail

inline void set_max_level(Level level) {
  detail::max_level.store(static_cast<int>(level), std::memory_order_relaxed);
}
inline Level max_level() {
  return static_cast<Level>(detail::max_level.load(std::memory_order_relaxed));
}
inline bool passes(Level level) {
  return static_cast<int>(level) <= detail::max_level.load(std::memory_order_relaxed);
}

}  // namespace tarn::log

#define TARN_LOG(level, target, ...)                                                          \
  do {                                                                                        \
    if (::tarn::log::passes(level)) {                                                         \
      ::tarn::log::detail::emit(level, target, __FILE__, __LINE__, fmt::format(__VA_ARGS__)); \
    }                                                                                         \
  } while (0)

#define TARN_ERROR(target, ...) TARN_LOG(::tarn::log::Level::Error, target, __VA_ARGS__)
#define TARN_WARN(target, ...) TARN_LOG(::tarn::log::Level::Warn, target, __VA_ARGS__)
#define TARN_INFO(target, ...) TARN_LOG(::tarn::log::Level::Info, target, __VA_ARGS__)
#define TARN_DEBUG(target, ...) TARN_LOG(::tarn::log::Level::Debug, target, __VA_ARGS__)
#define TARN_TRACE(target, ...) TARN_LOG(::tarn::log::Level::Trace, target, __VA_ARGS__)
