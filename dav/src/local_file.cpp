#include "local_file.hpp"

#include "local_sys.hpp"

#include "tarn/base/fd.hpp"
#include "tarn/base/platform/page_cache.hpp"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>

#include <cerrno>
#include <cstring>

// The device has no preadv2, and TARN_PORTABLE_IO builds the device's
// reads here too: bytes in memory are then found with the page-cache probe
// alone.
#if !TARN_PORTABLE_IO && defined(RWF_NOWAIT)
#define TARN_LINUX_NOWAIT 1
#else
#define TARN_LINUX_NOWAIT 0
#endif

namespace tarn::dav {

// What the open file shares with its reads and writes on the pool.
struct LocalFile::Open {
  Open(int fd, std::uint64_t size) : fd(fd), probe(fd, size), size(size) {}
  UniqueFd fd;
  // Only on the thread that reads, never on the pool.
  platform::PageCacheProbe probe;
  std::uint64_t size;  // at open
#if TARN_LINUX_NOWAIT
  // Whether preadv2 takes RWF_NOWAIT for this file (tmpfs, for one, does
  // not). Only on the thread that reads.
  bool nowait = true;
#endif
};

LocalFile::LocalFile(int fd, Metadata meta, bool writable, std::shared_ptr<MemoryBudget> budget)
    : open_(std::make_shared<Open>(fd, meta.length)),
      meta_(std::move(meta)),
      writable_(writable),
      budget_(std::move(budget)) {}

LocalFile::~LocalFile() {
  // An upload that never committed: its temporary file goes now. One
  // unlink on a rare path, done here rather than queued to a pool that may
  // be shutting down. A write still under way lands in the unlinked file.
  if (!temp_path_.empty()) {
    ::unlink(temp_path_.c_str());
    sys::forget_staged(root_, note_);
  }
}

void LocalFile::stage(std::string temp_path, std::string final_path, std::string root,
                      std::string note) {
  temp_path_ = std::move(temp_path);
  final_path_ = std::move(final_path);
  root_ = std::move(root);
  note_ = std::move(note);
  auto write_at = [open = open_](std::uint64_t offset,
                                 std::span<const std::uint8_t> data) -> FsResult<void> {
    std::size_t off = 0;
    while (off < data.size()) {
      ssize_t w = ::pwrite(open->fd.get(), data.data() + off, data.size() - off,
                           static_cast<off_t>(offset + off));
      if (w < 0) {
        if (errno == EINTR) continue;
        return FsError::from_errno(errno, "write");
      }
      off += static_cast<std::size_t>(w);
    }
    return {};
  };
  writer_ = std::make_unique<WriteBehind>(std::move(write_at), kWriteChunk, budget_);
}

void LocalFile::hold(std::string content) {
  content_ = std::move(content);
  open_.reset();
}

ReadAhead::Source LocalFile::read_source() const {
  ReadAhead::Source s;
  s.read_at = [open = open_](std::uint64_t offset,
                             std::span<std::uint8_t> buf) -> FsResult<std::size_t> {
    std::size_t got = 0;
    while (got < buf.size()) {
      ssize_t r = ::pread(open->fd.get(), buf.data() + got, buf.size() - got,
                          static_cast<off_t>(offset + got));
      if (r == 0) break;
      if (r < 0) {
        if (errno == EINTR) continue;
        return FsError::from_errno(errno, "read");
      }
      got += static_cast<std::size_t>(r);
    }
    return got;
  };
  s.read_now = [open = open_](std::uint64_t offset,
                              std::span<std::uint8_t> buf) -> std::optional<FsResult<std::size_t>> {
#if TARN_LINUX_NOWAIT
    if (open->nowait) {
      // One call reads what the page cache holds and fails with EAGAIN
      // instead of waiting for the disk.
      iovec v{buf.data(), buf.size()};
      ssize_t r = ::preadv2(open->fd.get(), &v, 1, static_cast<off_t>(offset), RWF_NOWAIT);
      if (r > 0) return static_cast<std::size_t>(r);
      // Not supported here (old kernel, file system without it): the
      // probe from now on. EAGAIN, EINTR and the end of the file go the
      // usual way.
      if (!(r < 0 && (errno == EOPNOTSUPP || errno == ENOSYS || errno == EINVAL))) {
        return std::nullopt;
      }
      open->nowait = false;
    }
#endif
    // Asked of what the file held at open; what it grew by since goes to
    // the pool.
    if (offset >= open->size) return std::nullopt;
    std::size_t length = static_cast<std::size_t>(
        std::min<std::uint64_t>(buf.size(), open->size - offset));
    if (!open->probe.resident(offset, length)) return std::nullopt;
    ssize_t r = retry_on_eintr(
        [&] { return ::pread(open->fd.get(), buf.data(), length, static_cast<off_t>(offset)); });
    if (r < 0) return FsResult<std::size_t>(FsError::from_errno(errno, "read"));
    return static_cast<std::size_t>(r);
  };
  return s;
}

Task<FsResult<std::size_t>> LocalFile::read(std::span<std::uint8_t> buf) {
  if (meta_.is_dir) co_return FsError(FsErrc::Conflict, "read of a directory");
  if (content_) {
    std::size_t n = pos_ >= content_->size()
                        ? 0
                        : std::min<std::size_t>(buf.size(), content_->size() - pos_);
    std::memcpy(buf.data(), content_->data() + pos_, n);
    pos_ += n;
    co_return n;
  }
  if (writable_) {
    // Read what was written, as it is on disk. No caller reads a file it
    // writes; one trip each, nothing ahead.
    if (writer_) {
      auto flushed = co_await writer_->flush();
      if (!flushed) co_return std::move(flushed).error();
    }
    auto source = read_source();
    auto pos = pos_;
    auto work = [read_at = std::move(source.read_at), buf, pos] { return read_at(pos, buf); };
    auto n = co_await rt::blocking(std::move(work));
    if (n) pos_ += *n;
    co_return n;
  }
  if (!reader_)
    reader_ = std::make_unique<ReadAhead>(read_source(), kReadChunk, meta_.length, budget_);
  auto n = co_await reader_->read(pos_, buf);
  if (n) pos_ += *n;
  co_return n;
}

Task<FsResult<void>> LocalFile::write(std::span<const std::uint8_t> data) {
  if (!writable_) co_return FsError(FsErrc::Forbidden, "file not open for writing");
  if (writer_) {
    auto w = co_await writer_->write(pos_, data);
    if (w) pos_ += data.size();
    co_return w;
  }
  auto open = open_;
  auto pos = pos_;
  auto work = [open, data, pos]() -> FsResult<void> {
    std::size_t off = 0;
    while (off < data.size()) {
      ssize_t w = ::pwrite(open->fd.get(), data.data() + off, data.size() - off,
                           static_cast<off_t>(pos + off));
      if (w < 0) {
        if (errno == EINTR) continue;
        return FsError::from_errno(errno, "write");
      }
      off += static_cast<std::size_t>(w);
    }
    return {};
  };
  auto r = co_await rt::blocking(std::move(work));
  if (r) pos_ += data.size();
  co_return r;
}

Task<FsResult<void>> LocalFile::seek(std::uint64_t offset) {
  pos_ = offset;
  co_return FsResult<void>();
}

Task<FsResult<Metadata>> LocalFile::metadata() {
  if (!writable_) co_return meta_;
  if (writer_) {
    auto flushed = co_await writer_->flush();
    if (!flushed) co_return std::move(flushed).error();
  }
  auto open = open_;
  auto work = [open] { return sys::stat_fd(open->fd.get()); };
  auto m = co_await rt::blocking(std::move(work));
  co_return m;
}

Task<FsResult<void>> LocalFile::commit() {
  if (writer_) {
    auto flushed = co_await writer_->flush();
    if (!flushed) co_return flushed;
  }
  if (temp_path_.empty()) co_return FsResult<void>();
  auto temp = temp_path_;
  auto final_path = final_path_;
  auto root = root_;
  auto note = note_;
  auto work = [temp, final_path, root, note]() -> FsResult<void> {
    // The replaced file's mode, owner and dead properties stay with the name.
    struct stat st;
    if (::stat(final_path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      sys::own_like(temp, st);
      ::chmod(temp.c_str(), st.st_mode & 07777);
      auto copied = sys::copy_props(final_path, temp);
      if (!copied) return copied;
    }
    if (::rename(temp.c_str(), final_path.c_str()) != 0) {
      return FsError::from_errno(errno, "rename(" + final_path + ")");
    }
    sys::forget_staged(root, note);
    return {};
  };
  auto r = co_await rt::blocking(std::move(work));
  if (r) temp_path_.clear();
  co_return r;
}

LocalDirStream::~LocalDirStream() {
  if (dir_) ::closedir(dir_);
}

FsResult<void> LocalDirStream::fill(std::size_t max) {
  int dfd = ::dirfd(dir_);
  while (buffered_.size() < max) {
    errno = 0;
    struct dirent* e = ::readdir(dir_);
    if (!e) {
      if (errno != 0) return FsError::from_errno(errno, "readdir");
      end_ = true;
      return {};
    }
    std::string_view name(e->d_name);
    if (name == "." || name == ".." || !valid_segment(name)) continue;
    if (sys::is_temp_name(name)) {
      // Debris of a process that died mid-upload goes when it is seen.
      if (sys::is_stale_temp_name(name)) ::unlinkat(dfd, e->d_name, 0);
      continue;
    }
    if (skip_ && skip_(name)) continue;
    auto meta = sys::stat_at(dfd, e->d_name, false);
    if (!meta) continue;  // gone meanwhile
    if (meta->is_symlink) {
      // Clients see what the link points to; a dangling link stays a link.
      if (auto target = sys::stat_at(dfd, e->d_name, true)) {
        meta = std::move(target);
        meta->is_symlink = true;
      }
    }
    DirEntry entry{std::string(name), std::move(*meta), std::nullopt};
    if (props_of_) {
      auto props = sys::read_props(*props_of_ + "/" + entry.name, true);
      if (props) entry.props = std::move(*props);
    }
    buffered_.push_back(std::move(entry));
  }
  return {};
}

Task<FsResult<std::optional<DirEntry>>> LocalDirStream::next() {
  if (buffered_.empty() && !end_) {
    auto work = [this] { return fill(256); };
    auto r = co_await rt::blocking(std::move(work));
    if (!r) co_return std::move(r).error();
  }
  if (buffered_.empty()) co_return std::optional<DirEntry>();
  DirEntry e = std::move(buffered_.front());
  buffered_.pop_front();
  co_return std::optional<DirEntry>(std::move(e));
}

}  // namespace tarn::dav
