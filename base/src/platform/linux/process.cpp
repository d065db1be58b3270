/*
 * Reads and raises the process's open-file limit and steers the heap. The heap functions act only
 * under glibc; with another C library they do nothing or return nullopt.
 */
#include "tarn/base/platform/process.hpp"

#include <sys/resource.h>

#include <fstream>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace tarn::platform {

std::uint64_t descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  return limit.rlim_cur;
}

// Returns the soft limit in force afterwards, raised or not, or 0 if it cannot be read.
std::uint64_t raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  rlim_t target = limit.rlim_max;
  if (target == RLIM_INFINITY) {
    // The kernel refuses more than fs.nr_open per process.
    std::ifstream nr_open("/proc/sys/fs/nr_open");
    unsigned long long most = 0;
    // If the file cannot be read, target equals the present soft limit, so the step below is
    // skipped and nothing changes.
    target = (nr_open >> most) ? static_cast<rlim_t>(most) : limit.rlim_cur;
  }
  if (target > limit.rlim_cur) {
    rlimit raised{target, limit.rlim_max};
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) return target;
  }
  return limit.rlim_cur;
}

void tune_allocator(int arenas) {
#if defined(__GLIBC__)
  ::mallopt(M_ARENA_MAX, arenas);
#else
  (void)arenas;
#endif
}

std::optional<std::size_t> free_heap_bytes() {
#if defined(__GLIBC__)
  struct mallinfo2 info = ::mallinfo2();
  return info.fordblks;
#else
  return std::nullopt;
#endif
}

void release_free_memory() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

}  // namespace tarn::platform
