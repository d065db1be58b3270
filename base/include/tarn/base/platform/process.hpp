// Process-wide resources: the descriptor limit and the allocator's free
// memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace tarn::platform {

// Whether the destructor of a thread_local object runs safely when its
// thread ends. With mingw-w64's emulated thread-local storage (GCC's
// emutls over winpthreads) the object's storage can be freed before its
// destructor runs, which then reads freed memory; there a thread_local
// that owns resources is made once per thread and kept for the process's
// life instead.
#ifdef __MINGW32__
inline constexpr bool kThreadLocalDestructorsRun = false;
#else
inline constexpr bool kThreadLocalDestructorsRun = true;
#endif

// Raises the soft limit on open descriptors to the most the system lets
// this process have (the hard limit, within the kernel's per-process
// ceiling) and returns the limit now in force.
std::uint64_t raise_descriptor_limit();

// The limit on open descriptors now in force.
std::uint64_t descriptor_limit();

// Settings that keep a long-lived server's heap from holding on to what a
// burst left behind. glibc: at most `arenas` malloc arenas (every thread
// that allocates would otherwise get one, up to eight per core, each
// keeping its own freed memory; too few make the threads that serve
// connections share the main thread's heap, where what outlives a
// connection pins pages of what did not). Elsewhere nothing.
void tune_allocator(int arenas);

// Bytes the allocator holds free, which a release could give back, or
// nothing where that is not known.
std::optional<std::size_t> free_heap_bytes();

// Gives free heap memory back to the system (glibc: malloc_trim; Darwin:
// malloc_zone_pressure_relief). May take a few milliseconds on a large
// heap: call it from a blocking thread.
void release_free_memory();

}  // namespace tarn::platform
