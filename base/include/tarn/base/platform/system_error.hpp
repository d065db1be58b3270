// The system's own error numbers: errno values on POSIX systems; on Windows
// the Win32 and Winsock codes that GetLastError and WSAGetLastError give,
// which std::system_category (and Asio's errors) carry there.
#pragma once

#include "tarn/base/error.hpp"

#include <string>

namespace tarn::platform {

// Whether the C library's errno values are the system's error numbers
// (std::system_category's): on POSIX systems they are; on Windows errno is
// the C runtime's own, of std::generic_category.
#ifdef _WIN32
inline constexpr bool kErrnoIsSystemError = false;
#else
inline constexpr bool kErrnoIsSystemError = true;
#endif

// The kind of a system error number, for code that must tell errors apart.
ErrorKind kind_of_system_error(int code);

// The system's text for it.
std::string system_error_text(int code);

// The last error of the calling thread: errno on POSIX systems,
// GetLastError on Windows.
int last_system_error();

}  // namespace tarn::platform
