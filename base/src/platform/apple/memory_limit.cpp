#include "tarn/base/platform/memory_limit.hpp"

#include <unistd.h>

#include <cstdint>

extern "C" int memorystatus_control(std::uint32_t command, std::int32_t pid, std::uint32_t flags,
                                    void* buffer, std::size_t buffersize);

namespace tarn::platform {

namespace {
// Sets the jetsam high-water mark of a process, in megabytes.
constexpr std::uint32_t kSetJetsamHighWaterMark = 6;
}  // namespace

int set_process_memory_limit(int megabytes) {
  return memorystatus_control(kSetJetsamHighWaterMark, getpid(),
                              static_cast<std::uint32_t>(megabytes), nullptr, 0);
}

}  // namespace tarn::platform
