// The part of the unified log's interface (<os/log.h>, iOS 10 and later)
// that the Apple platform files use, declared as Apple documents it, so that
// those files can be parsed on a machine without an Apple SDK. Nothing here
// is ever linked: it exists for the syntax check alone.
//
// os_log_with_type is a macro in the SDK, and so it is here: it checks the
// format with clang's os_log builtins, which refuse a format that is not a
// string literal and check each argument against its conversion, as the
// SDK's macro does. (The SDK also places the format in a Mach-O section of
// its own; that has no meaning in this check and is left out.)
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct os_log_s* os_log_t;

typedef enum : uint8_t {
  OS_LOG_TYPE_DEFAULT = 0x00,
  OS_LOG_TYPE_INFO = 0x01,
  OS_LOG_TYPE_DEBUG = 0x02,
  OS_LOG_TYPE_ERROR = 0x10,
  OS_LOG_TYPE_FAULT = 0x11,
} os_log_type_t;

__attribute__((warn_unused_result)) os_log_t os_log_create(const char* subsystem,
                                                           const char* category);

bool os_log_type_enabled(os_log_t oslog, os_log_type_t type);

// What the macro expands to; programs never call these by name.
extern struct mach_header __dso_handle;
void _os_log_impl(void* dso, os_log_t log, os_log_type_t type, const char* format, uint8_t* buf,
                  uint32_t size);

#ifdef __cplusplus
}
#endif

#define os_log_with_type(log, type, format, ...)                                          \
  __extension__({                                                                         \
    os_log_t _log_tmp = (log);                                                            \
    os_log_type_t _type_tmp = (type);                                                     \
    if (os_log_type_enabled(_log_tmp, _type_tmp)) {                                       \
      __attribute__((uninitialized, aligned(16)))                                         \
      uint8_t _os_log_buf[__builtin_os_log_format_buffer_size(format, ##__VA_ARGS__)];    \
      _os_log_impl(&__dso_handle, _log_tmp, _type_tmp, format,                            \
                   (uint8_t*)__builtin_os_log_format(_os_log_buf, format, ##__VA_ARGS__), \
                   (uint32_t)sizeof(_os_log_buf));                                        \
    }                                                                                     \
  })
