// The jetsam memory limit.
//
// System interfaces used: memorystatus_control (XNU's
// <sys/kern_memorystatus.h>, which the iOS SDK does not ship, hence the
// declaration below), getpid, errno. The call needs the entitlement
// "com.apple.private.memorystatus".
#include "tarn/base/platform/memory_limit.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

extern "C" int memorystatus_control(std::uint32_t command, std::int32_t pid, std::uint32_t flags,
                                    void* buffer, std::size_t buffersize);

namespace tarn::platform {

namespace {
// MEMORYSTATUS_CMD_SET_JETSAM_TASK_LIMIT: a hard limit, in megabytes passed
// as `flags`; the kernel ends the process once it goes beyond it. (Command 5
// would set a soft high-water mark that only makes the process a preferred
// victim.)
constexpr std::uint32_t kSetJetsamTaskLimit = 6;
}  // namespace

int set_process_memory_limit(int megabytes) {
  // The call returns -1 and leaves the reason in errno.
  if (memorystatus_control(kSetJetsamTaskLimit, getpid(), static_cast<std::uint32_t>(megabytes),
                           nullptr, 0) != 0) {
    return errno;
  }
  return 0;
}

}  // namespace tarn::platform
