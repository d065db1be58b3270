#include "tarn/base/platform/memory_limit.hpp"

namespace tarn::platform {

// Only the computer side runs on Windows, and it sets no limit.
int set_process_memory_limit(int) { return 0; }

}  // namespace tarn::platform
