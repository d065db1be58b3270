/*
 * Applies kMemoryLimitMb as the process's memory limit and panics if the platform refuses, so a
 * normal return means the limit was accepted.
 */
#include "tarn/daemon/jetsam.hpp"

#include "tarn/base/log.hpp"
#include "tarn/base/panic.hpp"
#include "tarn/base/platform/memory_limit.hpp"
#include "tarn/base/text.hpp"

#include <cstring>

namespace tarn::daemon {

void set_memory_limit() {
  int r = platform::set_process_memory_limit(kMemoryLimitMb);
  if (r != 0) {
    const char* text = std::strerror(r);
    // The system's error text may not be valid UTF-8; the number is then shown instead.
    if (is_valid_utf8(text)) panic(fmt::format("!! SETTING MEMORY LIMITS FAILED !!: {}", text));
    panic(fmt::format("!! SETTING MEMORY LIMITS FAILED !!: error code {}", r));
  }
  TARN_DEBUG("tarn_server::jetsam",
             "Without a limit of its own the daemon would be ended under the system's default "
             "rules, setting my memory limits to {} MB.",
             kMemoryLimitMb);
}

}  // namespace tarn::daemon
