#include "local_file.hpp"

#include "local_sys.hpp"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tarn::dav {

LocalFile::~LocalFile() {
  if (fd_ >= 0) ::close(fd_);
  // An upload that never committed: its temporary file goes now. One
  // unlink on a rare path, done here rather than queued to a pool that may
  // be shutting down.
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
}

void LocalFile::hold(std::string content) {
  content_ = std::move(content);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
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
  int fd = fd_;
  auto pos = pos_;
#ifdef RWF_NOWAIT
  if (try_nowait_ && !buf.empty()) {
    // Bytes the page cache holds are copied here and now: a trip to the
    // blocking pool and back costs two thread wake-ups, far more than the
    // copy. The call fails with EAGAIN instead of waiting for the disk,
    // and only a read that would wait goes to the pool.
    iovec v{buf.data(), buf.size()};
    ssize_t r = ::preadv2(fd, &v, 1, static_cast<off_t>(pos), RWF_NOWAIT);
    if (r > 0) {
      pos_ += static_cast<std::size_t>(r);
      co_return static_cast<std::size_t>(r);
    }
    // Not supported here (old kernel, file system without it): not tried
    // again. EAGAIN, EINTR and the end of the file go the usual way.
    if (r < 0 && (errno == EOPNOTSUPP || errno == ENOSYS || errno == EINVAL)) try_nowait_ = false;
  }
#endif
  auto work = [fd, buf, pos]() -> FsResult<std::size_t> {
    for (;;) {
      ssize_t r = ::pread(fd, buf.data(), buf.size(), static_cast<off_t>(pos));
      if (r >= 0) return static_cast<std::size_t>(r);
      if (errno != EINTR) return FsError::from_errno(errno, "read");
    }
  };
  auto n = co_await rt::blocking(std::move(work));
  if (n) pos_ += *n;
  co_return n;
}

Task<FsResult<void>> LocalFile::write(std::span<const std::uint8_t> data) {
  if (!writable_) co_return FsError(FsErrc::Forbidden, "file not open for writing");
  int fd = fd_;
  auto pos = pos_;
  auto work = [fd, data, pos]() -> FsResult<void> {
    std::size_t off = 0;
    while (off < data.size()) {
      ssize_t w = ::pwrite(fd, data.data() + off, data.size() - off,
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
  int fd = fd_;
  auto work = [fd] { return sys::stat_fd(fd); };
  auto m = co_await rt::blocking(std::move(work));
  co_return m;
}

Task<FsResult<void>> LocalFile::commit() {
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
