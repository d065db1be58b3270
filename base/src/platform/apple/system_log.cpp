// The unified system log.
//
// System interfaces used (<os/log.h>, iOS 10 and later): os_log_create and
// the os_log_with_type macro (which calls os_log_type_enabled and
// _os_log_impl).
#include "tarn/base/platform/system_log.hpp"

#include <os/log.h>

#include <string>

namespace tarn::platform {

struct SystemLogHandle {
  os_log_t log;
};

SystemLogHandle* system_log_create(std::string_view subsystem, std::string_view category) {
  std::string s(subsystem), c(category);
  return new SystemLogHandle{os_log_create(s.c_str(), c.c_str())};
}

void system_log_emit(SystemLogHandle* handle, LogType type, std::string_view text) {
  // "%{public}s" shows the text in full; without "public" the unified log
  // redacts string arguments. The copy supplies the terminating NUL.
  std::string copy(text);
  os_log_with_type(handle->log, static_cast<os_log_type_t>(type), "%{public}s", copy.c_str());
}

}  // namespace tarn::platform
