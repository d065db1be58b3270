#include "tarn/base/platform/page_cache.hpp"
#include "tarn/testing/files.hpp"
#include "tarn/testing/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>

namespace tarn {
namespace {

using platform::PageCacheProbe;

// A file of `size` bytes just written, so its pages are in memory.
struct Written {
  explicit Written(std::size_t size) : dir("page-cache") {
    path = dir.file("f");
    testing::write_file(path, std::string(size, 'x'));
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  }
  ~Written() { ::close(fd); }
  testing::TempDir dir;
  std::string path;
  int fd = -1;
};

constexpr std::size_t kMiB = 1 << 20;

TEST(PageCacheProbe, PagesJustWrittenAreInMemoryAcrossWindows) {
  // Three windows' worth: asking beyond the first maps the next.
  Written f(3 * PageCacheProbe::kWindow);
  ASSERT_GE(f.fd, 0);
  PageCacheProbe probe(f.fd, 3 * PageCacheProbe::kWindow);
  EXPECT_TRUE(probe.resident(0, 64 * 1024));
  EXPECT_TRUE(probe.resident(PageCacheProbe::kWindow - 100, 200)) << "across a window's end";
  EXPECT_TRUE(probe.resident(2 * PageCacheProbe::kWindow + 12345, kMiB));
  EXPECT_TRUE(probe.resident(0, 10)) << "back to the start";
  // To the last byte, unaligned.
  EXPECT_TRUE(probe.resident(3 * PageCacheProbe::kWindow - 7, 7));
}

TEST(PageCacheProbe, WhatItCannotTellIsNo) {
  Written f(kMiB + 5);
  ASSERT_GE(f.fd, 0);
  PageCacheProbe probe(f.fd, kMiB + 5);
  struct Case {
    const char* name;
    std::uint64_t offset;
    std::size_t length;
    bool resident;
  };
  const Case cases[] = {
      {"nothing at all", 123, 0, true},
      {"past the size given", kMiB, 6, false},
      {"wholly beyond it", 4 * kMiB, 1, false},
      {"an offset that would wrap", ~std::uint64_t{0} - 2, 8, false},
      {"more than half a window", 0, PageCacheProbe::kWindow / 2 + 1, false},
      {"the last byte", kMiB + 4, 1, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(probe.resident(c.offset, c.length), c.resident) << c.name;
  }
}

TEST(PageCacheProbe, ADescriptorThatCannotBeMappedIsNeverInMemory) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  PageCacheProbe probe(p[0], kMiB);
  EXPECT_FALSE(probe.resident(0, 4096));
  EXPECT_FALSE(probe.resident(0, 4096)) << "and stays so";
  ::close(p[0]);
  ::close(p[1]);
}

#if defined(POSIX_FADV_DONTNEED)
TEST(PageCacheProbe, PagesTheSystemDroppedAreNotInMemoryUntilRead) {
  Written f(2 * kMiB);
  ASSERT_GE(f.fd, 0);
  ASSERT_EQ(::fdatasync(f.fd), 0);
  PageCacheProbe probe(f.fd, 2 * kMiB);
  // The whole file: a file system with large folios drops no part of one.
  ::posix_fadvise(f.fd, 0, 0, POSIX_FADV_DONTNEED);
  if (probe.resident(kMiB, 4096)) {
    GTEST_SKIP() << "the temporary folder's file system keeps every page in memory (tmpfs)";
  }
  EXPECT_FALSE(probe.resident(0, 4096));
  EXPECT_FALSE(probe.resident(2 * kMiB - 1, 1));
  std::string back(2 * kMiB, '\0');
  ASSERT_EQ(::pread(f.fd, back.data(), back.size(), 0), static_cast<ssize_t>(back.size()));
  EXPECT_TRUE(probe.resident(0, kMiB));
  EXPECT_TRUE(probe.resident(kMiB, kMiB));
}
#endif

}  // namespace
}  // namespace tarn
