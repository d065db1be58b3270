// The kernel's memory limit for the daemon (jetsam on the device).
#pragma once

namespace tarn::daemon {

inline constexpr int kMemoryLimitMb = 100;

// Sets the limit; panics with "!! SETTING MEMORY LIMITS FAILED !!: " and the
// system's text when the kernel refuses. Runs after the crash-log hook is in
// place, so its own failure reaches the crash log.
void set_memory_limit();

}  // namespace tarn::daemon
