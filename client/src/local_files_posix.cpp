// The local side of pull and push on POSIX systems: stat, readdir, pread,
// pwrite, futimens (local_files_windows.cpp has Windows' own).
#include "tarn/base/fd.hpp"
#include "tarn/base/text.hpp"
#include "transfer_impl.hpp"

#include <fmt/format.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tarn::client::detail {

namespace {

LocalStat stat_of(const struct stat& st) {
  LocalStat s;
  s.exists = true;
  s.is_dir = S_ISDIR(st.st_mode);
  s.is_file = S_ISREG(st.st_mode);
  s.size = std::uint64_t(st.st_size);
#ifdef __APPLE__
  s.mtime_ns = std::int64_t(st.st_mtimespec.tv_sec) * 1'000'000'000 + st.st_mtimespec.tv_nsec;
#else
  s.mtime_ns = std::int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
#endif
  return s;
}

Error os_error(std::string_view what, const fs::path& path) {
  int e = errno;
  return Error::from_errno(e).context(
      fmt::format("failed to {} {}", what, to_display(path.string())));
}

timespec timespec_of(SystemTime t) {
  auto ns = ns_of(t);
  timespec ts{};
  ts.tv_sec = time_t(ns / 1'000'000'000);
  ts.tv_nsec = long(ns % 1'000'000'000);
  if (ts.tv_nsec < 0) ts.tv_nsec += 1'000'000'000, --ts.tv_sec;
  return ts;
}

}  // namespace

Task<Result<LocalStat>> local_stat(fs::path path) {
  auto call = [path]() -> Result<LocalStat> {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) return stat_of(st);
    if (errno == ENOENT) return LocalStat{};
    return os_error("look at", path);
  };
  co_return co_await rt::blocking(std::move(call));
}

Task<Result<std::vector<LocalEntry>>> local_list(fs::path dir) {
  auto call = [dir]() -> Result<std::vector<LocalEntry>> {
    UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return os_error("open the folder", dir);
    DIR* d = ::fdopendir(fd.get());
    if (d == nullptr) return os_error("read the folder", dir);
    fd.release();
    std::vector<LocalEntry> out;
    errno = 0;
    while (dirent* e = ::readdir(d)) {
      std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      LocalEntry entry{std::string(name), {}};
      struct stat st {};
      if (::fstatat(::dirfd(d), e->d_name, &st, 0) == 0) entry.stat = stat_of(st);
      out.push_back(std::move(entry));
      errno = 0;
    }
    int failed = errno;
    ::closedir(d);
    if (failed != 0) {
      errno = failed;
      return os_error("read the folder", dir);
    }
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    return out;
  };
  co_return co_await rt::blocking(std::move(call));
}

Task<Result<bool>> local_make_dir(fs::path dir) {
  auto call = [dir]() -> Result<bool> {
    if (::mkdir(dir.c_str(), 0777) == 0) return true;
    int e = errno;
    struct stat st {};
    if (e == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return false;
    errno = e == EEXIST ? ENOTDIR : e;
    return os_error("make the folder", dir);
  };
  co_return co_await rt::blocking(std::move(call));
}

Task<Result<UniqueFd>> local_open_read(fs::path path) {
  auto call = [path]() -> Result<UniqueFd> {
    UniqueFd fd(retry_on_eintr([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }));
    if (!fd) return os_error("open", path);
    return fd;
  };
  co_return co_await rt::blocking(std::move(call));
}

Task<Result<UniqueFd>> local_open_write(fs::path path, bool truncate) {
  auto call = [path, truncate]() -> Result<UniqueFd> {
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (truncate ? O_TRUNC : 0);
    UniqueFd fd(retry_on_eintr([&] { return ::open(path.c_str(), flags, 0666); }));
    if (!fd) return os_error("write", path);
    return fd;
  };
  co_return co_await rt::blocking(std::move(call));
}

Task<Result<void>> local_write_at(int fd, std::span<const std::uint8_t> data,
                                  std::uint64_t offset) {
  auto call = [fd, data, offset]() -> Result<void> {
    std::size_t done = 0;
    while (done < data.size()) {
      auto n = retry_on_eintr([&] {
        return ::pwrite(fd, data.data() + done, data.size() - done, off_t(offset + done));
      });
      if (n < 0) return Error::last_os_error().context("failed to write the file");
      if (n == 0) return Error::of_kind(ErrorKind::WriteZero);
      done += std::size_t(n);
    }
    return ok();
  };
  co_return co_await rt::blocking(std::move(call));
}

Task<Result<void>> local_set_time(int fd, SystemTime modified) {
  auto call = [fd, modified]() -> Result<void> {
    timespec times[2] = {timespec_of(modified), timespec_of(modified)};
    if (::futimens(fd, times) != 0)
      return Error::last_os_error().context("failed to set the file's time");
    return ok();
  };
  co_return co_await rt::blocking(std::move(call));
}

Task<Result<void>> local_set_time(fs::path path, SystemTime modified) {
  auto call = [path, modified]() -> Result<void> {
    timespec times[2] = {timespec_of(modified), timespec_of(modified)};
    if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0)
      return os_error("set the time of", path);
    return ok();
  };
  co_return co_await rt::blocking(std::move(call));
}

Task<Result<void>> local_close(UniqueFd fd) {
  auto call = [fd = std::move(fd)]() mutable -> Result<void> { return fd.close(); };
  co_return co_await rt::blocking(std::move(call));
}

Task<Result<void>> local_rename(fs::path from, fs::path to) {
  auto call = [from, to]() -> Result<void> {
    if (::rename(from.c_str(), to.c_str()) != 0) return os_error("put in place", to);
    return ok();
  };
  co_return co_await rt::blocking(std::move(call));
}

Task<void> local_remove(fs::path path) {
  auto call = [path] { ::unlink(path.c_str()); };
  co_await rt::blocking(std::move(call));
}

FileBody::FileBody(std::shared_ptr<UniqueFd> fd, std::uint64_t offset, std::uint64_t length,
                   std::function<void(std::uint64_t)> counted)
    : fd_(std::move(fd)),
      offset_(offset),
      length_(length),
      left_(length),
      counted_(std::move(counted)) {}

Task<Result<std::size_t>> FileBody::read(std::span<std::uint8_t> buf) {
  if (buf.empty()) co_return std::size_t{0};
  if (pos_ == have_) {
    if (left_ == 0) co_return std::size_t{0};
    if (!chunk_) chunk_ = std::make_unique_for_overwrite<std::uint8_t[]>(kFileChunk);
    auto want = std::size_t(std::min<std::uint64_t>(kFileChunk, left_));
    int fd = fd_->get();
    auto at = offset_;
    auto* into = chunk_.get();
    auto call = [fd, at, into, want]() -> Result<std::size_t> {
      auto got = retry_on_eintr([&] { return ::pread(fd, into, want, off_t(at)); });
      if (got < 0) return Error::last_os_error().context("failed to read the file");
      return std::size_t(got);
    };
    auto n = co_await rt::blocking(std::move(call));
    if (!n) co_return std::move(n).error();
    if (*n == 0)
      co_return Error::custom(ErrorKind::UnexpectedEof, "the file shrank while it was being sent");
    have_ = *n;
    pos_ = 0;
    offset_ += *n;
    left_ -= *n;
  }
  std::size_t n = std::min(buf.size(), have_ - pos_);
  std::memcpy(buf.data(), chunk_.get() + pos_, n);
  pos_ += n;
  if (counted_) counted_(n);
  co_return n;
}

}  // namespace tarn::client::detail
