// Process-wide resources on Windows: _heapmin (<malloc.h>).
#include "tarn/base/platform/process.hpp"

#include <malloc.h>

namespace tarn::platform {

namespace {
// Windows has no descriptor limit to raise: sockets and files are handles,
// of which a process may have about 2^24.
constexpr std::uint64_t kHandleLimit = std::uint64_t(1) << 24;
}  // namespace

std::uint64_t descriptor_limit() { return kHandleLimit; }
std::uint64_t raise_descriptor_limit() { return kHandleLimit; }

void tune_allocator(int) {}

std::optional<std::size_t> free_heap_bytes() { return std::nullopt; }

void release_free_memory() { ::_heapmin(); }

}  // namespace tarn::platform
