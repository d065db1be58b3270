#include "tarn/base/platform/system_error.hpp"

#include <cerrno>
#include <cstring>

namespace tarn::platform {

ErrorKind kind_of_system_error(int code) { return kind_from_errno(code); }

std::string system_error_text(int code) { return std::strerror(code); }

int last_system_error() { return errno; }

}  // namespace tarn::platform
