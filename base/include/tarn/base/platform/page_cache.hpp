// Whether bytes of an open file are in memory (the page cache), so that
// reading them now costs a copy and no wait for the disk.
//
// A read that may wait for the disk goes to the blocking pool; a read of
// bytes already in memory is cheaper on the thread that wants them, since
// the trip to the pool and back costs two thread wake-ups, far more than
// the copy. Linux can read "only what is in memory" in one call (preadv2
// with RWF_NOWAIT, and not on every file system); Darwin cannot, but both
// tell whether pages are in memory through mincore(2) on a mapping of the
// file. A mapping that is never touched reads nothing and takes no memory,
// only address space.
//
// One source for both systems (src/platform/posix): mmap, mincore and
// munmap are POSIX there, and their declarations differ only in types.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarn::platform {

class PageCacheProbe {
 public:
  // The most of a file one mapping covers, and the most one question may
  // ask about. The probe maps this much from the first page it is asked
  // about and maps again only when asked beyond it, so a file read in order
  // costs one mmap and munmap per window and one mincore per question.
  // Address space only: each open file that is read holds one window, and
  // the daemon's 64 streams at once hold 256 MiB of it at most, a small
  // part of what an iOS process may map.
  static constexpr std::size_t kWindow = 4 << 20;

  // Probes `fd`, open for reading, which must outlive the probe, for the
  // first `size` bytes: no mapping reaches past them, so none reaches past
  // the end of the file, which the systems treat differently.
  PageCacheProbe(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  ~PageCacheProbe();
  PageCacheProbe(const PageCacheProbe&) = delete;
  PageCacheProbe& operator=(const PageCacheProbe&) = delete;

  // Whether every page of [offset, offset + length) is in memory now; an
  // empty range is. No when it cannot tell: a file that cannot be mapped
  // (then never asked again), a range longer than half a window or beyond
  // the size given. A yes can be out of date a moment later (memory
  // pressure may take the pages back before they are read), and a read
  // then waits for the disk after all.
  bool resident(std::uint64_t offset, std::size_t length);

 private:
  void unmap();

  int fd_;
  std::uint64_t size_;
  void* map_ = nullptr;
  std::uint64_t map_offset_ = 0;
  std::size_t map_length_ = 0;
  bool refused_ = false;
};

}  // namespace tarn::platform
