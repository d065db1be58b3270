// The system log's stand-in on Windows: OutputDebugStringW, which a
// debugger or Sysinternals' DebugView shows. Only the daemon writes to the
// system log, and it does not run on Windows.
#include "tarn/base/platform/system_log.hpp"

#include "wide.hpp"

#include <string>

namespace tarn::platform {

struct SystemLogHandle {
  std::string prefix;
};

SystemLogHandle* system_log_create(std::string_view subsystem, std::string_view category) {
  return new SystemLogHandle{std::string(subsystem) + " [" + std::string(category) + "] "};
}

void system_log_emit(SystemLogHandle* handle, LogType, std::string_view text) {
  auto line = windows::widen(handle->prefix + std::string(text) + "\n");
  ::OutputDebugStringW(line.c_str());
}

}  // namespace tarn::platform
