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
  std::string copy(text);
  os_log_with_type(handle->log, static_cast<os_log_type_t>(type), "%{public}s", copy.c_str());
}

}  // namespace tarn::platform
