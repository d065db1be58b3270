#include "tarn/base/platform/memory_limit.hpp"

namespace tarn::platform {

// Linux has no jetsam. The daemon's memory budget is still measured by the
// benchmarks; nothing enforces it here.
int set_process_memory_limit(int) { return 0; }

}  // namespace tarn::platform
