// LocalFs's files on the read and write paths of a transfer: a file in
// memory is read without buffers or trips of its own, one the system has
// to read from the disk is read ahead, and an upload in many pieces is
// written behind; every byte arrives either way. Whatever the build reads
// with (preadv2 on Linux, the page-cache probe on the device and with
// TARN_PORTABLE_IO), these hold.
#include "local_file.hpp"
#include "support.hpp"

#include "tarn/base/platform/page_cache.hpp"
#include "tarn/dav/local_fs.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

namespace tarn::dav::testing {
namespace {

constexpr std::size_t kPiece = 60 * 1024;  // what a GET reads at a time

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 37 + i / 4099) & 0xff);
  return s;
}

struct Fixture {
  Fixture() : tmp("local-file"), budget(std::make_shared<MemoryBudget>(kTransferBudget)) {
    LocalFsOptions o;
    o.transfer_budget = budget;
    fs = std::make_shared<LocalFs>(tmp.str(), o);
  }
  // Reads `name` to its end as a GET does, noting the most the budget held
  // meanwhile.
  std::string get(const std::string& name, std::size_t& most_held) {
    std::string out;
    most_held = 0;
    run_task([&]() -> Task<void> {
      auto target = co_await fs->open_read(*DavPath::from_text("/" + name));
      EXPECT_TRUE(target.ok());
      if (!target) co_return;
      std::vector<std::uint8_t> buf(kPiece);
      for (;;) {
        auto n = co_await target->file->read(buf);
        EXPECT_TRUE(n.ok());
        if (!n || *n == 0) break;
        out.append(reinterpret_cast<const char*>(buf.data()), *n);
        most_held = std::max(most_held, budget->held());
      }
    }());
    return out;
  }
  TempDir tmp;
  std::shared_ptr<MemoryBudget> budget;
  std::shared_ptr<LocalFs> fs;
};

// Asks the system to drop the file's pages; false when they stay (tmpfs).
bool drop_from_memory(const std::string& path, std::size_t size) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ::fdatasync(fd);
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  platform::PageCacheProbe probe(fd, size);
  bool gone = !probe.resident(0, 4096);
  ::close(fd);
  return gone;
}

TEST(LocalFileTransfer, AFileInMemoryIsReadWithoutBuffers) {
  Fixture f;
  auto content = pattern(3 * LocalFile::kReadChunk + 999);
  write_file(f.tmp.file("warm"), content);
  std::size_t held = 0;
  EXPECT_TRUE(f.get("warm", held) == content);
  EXPECT_EQ(held, 0u) << "bytes in memory took read-ahead buffers";
}

TEST(LocalFileTransfer, AFileOnTheDiskIsReadAheadAndWhole) {
  Fixture f;
  auto content = pattern(5 * LocalFile::kReadChunk + 12345);
  write_file(f.tmp.file("cold"), content);
  if (!drop_from_memory(f.tmp.file("cold"), content.size())) {
    GTEST_SKIP() << "the temporary folder's file system keeps every page in memory (tmpfs)";
  }
  std::size_t held = 0;
  EXPECT_TRUE(f.get("cold", held) == content) << "the bytes differ";
  EXPECT_EQ(held, 2 * LocalFile::kReadChunk) << "read ahead in two buffers";
  EXPECT_EQ(f.budget->held(), 0u) << "given back with the file";
}

TEST(LocalFileTransfer, AnUploadInManyPiecesIsWrittenBehindAndLandsWhole) {
  Fixture f;
  struct Case {
    const char* name;
    std::size_t size;
    std::size_t most_held;  // of the budget, while it is written
  };
  const Case cases[] = {
      {"one piece: written through", 200 * 1024, 0},
      {"many pieces: two buffers", 3 * LocalFile::kWriteChunk + 77, 2 * LocalFile::kWriteChunk},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto content = pattern(c.size);
    std::size_t held = 0;
    run_task([&]() -> Task<void> {
      OpenOptions o;
      o.write = o.create = o.truncate = o.staged = true;
      auto file = co_await f.fs->open(*DavPath::from_text("/up"), o);
      EXPECT_TRUE(file.ok());
      if (!file) co_return;
      // The pieces of an upload's handler.
      constexpr std::size_t kUploadPiece = 256 * 1024;
      for (std::size_t pos = 0; pos < content.size(); pos += kUploadPiece) {
        auto n = std::min(kUploadPiece, content.size() - pos);
        auto w = co_await (*file)->write(
            std::span(reinterpret_cast<const std::uint8_t*>(content.data()) + pos, n));
        EXPECT_TRUE(w.ok());
        held = std::max(held, f.budget->held());
      }
      auto committed = co_await (*file)->commit();
      EXPECT_TRUE(committed.ok());
    }());
    EXPECT_EQ(held, c.most_held);
    EXPECT_TRUE(read_file(f.tmp.file("up")) == content) << "the bytes differ";
    EXPECT_EQ(f.budget->held(), 0u);
  }
}

}  // namespace
}  // namespace tarn::dav::testing
