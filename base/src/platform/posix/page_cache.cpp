// The page-cache probe, the same on Darwin and Linux.
//
// Uses: mmap with PROT_READ and MAP_SHARED, mincore and its MINCORE_INCORE
// bit (Darwin; bit 0 on Linux), munmap (<sys/mman.h>), sysconf with
// _SC_PAGESIZE (<unistd.h>: 16 KiB on arm64 Darwin, 4 KiB here).
#include "tarn/base/platform/page_cache.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <array>

namespace tarn::platform {

namespace {

// The smallest page of either system: it sizes the answer of one mincore.
constexpr std::size_t kSmallestPage = 4096;

std::size_t page_size() {
  static const std::size_t size = [] {
    long n = ::sysconf(_SC_PAGESIZE);
    return n >= static_cast<long>(kSmallestPage) ? static_cast<std::size_t>(n) : kSmallestPage;
  }();
  return size;
}

// mincore's declaration differs: Linux takes `void*` and `unsigned char*`,
// Darwin `const void*` and `char*`. The call fits itself to either.
template <class Address, class Vector>
int call_mincore(int (*fn)(Address, std::size_t, Vector*), void* start, std::size_t length,
                 unsigned char* vector) {
  return fn(static_cast<Address>(start), length, reinterpret_cast<Vector*>(vector));
}

#ifdef MINCORE_INCORE
constexpr unsigned kInMemory = MINCORE_INCORE;
#else
// Linux: bit 0; the others are reserved.
constexpr unsigned kInMemory = 1;
#endif

}  // namespace

PageCacheProbe::~PageCacheProbe() { unmap(); }

void PageCacheProbe::unmap() {
  if (map_ != nullptr) ::munmap(map_, map_length_);
  map_ = nullptr;
  map_length_ = 0;
}

bool PageCacheProbe::resident(std::uint64_t offset, std::size_t length) {
  if (length == 0) return true;
  if (refused_ || length > kWindow / 2 || offset > size_ || length > size_ - offset) return false;
  const std::size_t page = page_size();
  const std::uint64_t first = offset / page * page;
  const std::uint64_t end = offset + length;
  if (map_ == nullptr || first < map_offset_ || end > map_offset_ + map_length_) {
    unmap();
    // Up to the last page that holds part of the file, never further.
    std::uint64_t rest = (size_ - first + page - 1) / page * page;
    std::size_t want = rest < kWindow ? static_cast<std::size_t>(rest) : kWindow;
    void* map = ::mmap(nullptr, want, PROT_READ, MAP_SHARED, fd_, static_cast<off_t>(first));
    if (map == MAP_FAILED) {
      // Not a file that maps (a pipe, a device, a file system without it):
      // it will not start to.
      refused_ = true;
      return false;
    }
    map_ = map;
    map_offset_ = first;
    map_length_ = want;
  }
  const std::size_t pages = static_cast<std::size_t>((end - first + page - 1) / page);
  std::array<unsigned char, kWindow / kSmallestPage> vector{};
  void* start = static_cast<char*>(map_) + (first - map_offset_);
  if (call_mincore(&::mincore, start, pages * page, vector.data()) != 0) return false;
  for (std::size_t i = 0; i < pages; ++i) {
    if ((vector[i] & kInMemory) == 0) return false;
  }
  return true;
}

}  // namespace tarn::platform
