/*
 * Writes log lines to syslog. A process has one syslog identity, so the first system_log_create
 * fixes it and later subsystems are ignored; the category goes into each line as a prefix.
 */
#include "tarn/base/platform/system_log.hpp"

#include <syslog.h>

#include <mutex>
#include <string>

namespace tarn::platform {

struct SystemLogHandle {
  std::string category;
};

namespace {
int priority(LogType type) {
  switch (type) {
    case LogType::Fault: return LOG_CRIT;
    case LogType::Error: return LOG_ERR;
    case LogType::Default: return LOG_NOTICE;
    case LogType::Info: return LOG_INFO;
    case LogType::Debug: return LOG_DEBUG;
  }
  return LOG_NOTICE;
}
std::once_flag opened;
// openlog keeps the pointer, not a copy, so this string must outlive the later syslog calls.
std::string ident;
}  // namespace

SystemLogHandle* system_log_create(std::string_view subsystem, std::string_view category) {
  std::call_once(opened, [&] {
    ident = std::string(subsystem);
    openlog(ident.c_str(), LOG_PID | LOG_NDELAY, LOG_DAEMON);
  });
  return new SystemLogHandle{std::string(category)};
}

void system_log_emit(SystemLogHandle* handle, LogType type, std::string_view text) {
  // The precision bounds the read, since a string_view need not end in a NUL.
  syslog(priority(type), "[%s] %.*s", handle->category.c_str(), static_cast<int>(text.size()),
         text.data());
}

}  // namespace tarn::platform
