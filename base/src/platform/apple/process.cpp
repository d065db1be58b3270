#include "tarn/base/platform/process.hpp"

#include <malloc/malloc.h>
#include <sys/resource.h>
#include <sys/sysctl.h>

namespace tarn::platform {

std::uint64_t descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  return limit.rlim_cur;
}

std::uint64_t raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  // Darwin refuses a soft limit above kern.maxfilesperproc, and the hard
  // limit is often "unlimited".
  int per_process = 0;
  std::size_t size = sizeof per_process;
  rlim_t target = limit.rlim_max;
  if (::sysctlbyname("kern.maxfilesperproc", &per_process, &size, nullptr, 0) == 0 &&
      per_process > 0 && static_cast<rlim_t>(per_process) < target) {
    target = static_cast<rlim_t>(per_process);
  }
  if (target > limit.rlim_cur) {
    rlimit raised{target, limit.rlim_max};
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) return target;
  }
  return limit.rlim_cur;
}

// libmalloc keeps per-CPU magazines and returns whole free regions to the
// system by itself as they empty (madvise); nothing to set.
void tune_allocator(int) {}

std::optional<std::size_t> free_heap_bytes() {
  malloc_statistics_t stats{};
  malloc_zone_statistics(nullptr, &stats);
  return stats.size_allocated - stats.size_in_use;
}

void release_free_memory() { malloc_zone_pressure_relief(nullptr, 0); }

}  // namespace tarn::platform
