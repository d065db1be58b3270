// The system log. On Apple platforms this is the unified log (os_log); on
// Linux a stand-in that writes to syslog with the same subsystem and
// category.
#pragma once

#include <cstdint>
#include <string_view>

namespace tarn::platform {

// The unified log's types, with their values.
enum class LogType : std::uint8_t {
  Default = 0x00,
  Info = 0x01,
  Debug = 0x02,
  Error = 0x10,
  Fault = 0x11,
};

struct SystemLogHandle;

// Creates a handle for (subsystem, category). Handles live for the rest of
// the process; the caller keeps them.
SystemLogHandle* system_log_create(std::string_view subsystem, std::string_view category);

// Emits `text` in full (not redacted). The text must not contain NUL.
void system_log_emit(SystemLogHandle* handle, LogType type, std::string_view text);

}  // namespace tarn::platform
