// The kernel's per-process memory limit (jetsam on iOS).
#pragma once

namespace tarn::platform {

// Asks the kernel to end the process once it uses more than `megabytes`.
// Returns 0 on success or the kernel's error number. Platforms without such
// a limit accept the call and do nothing.
int set_process_memory_limit(int megabytes);

}  // namespace tarn::platform
