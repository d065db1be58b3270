// The local side of pull and push on Windows: std::filesystem for folders
// and names, the C runtime's descriptors (_wopen) for the files, and
// through their handles (_get_osfhandle) ReadFile and WriteFile at an
// offset, GetFileInformationByHandle, SetFileTime and MoveFileExW.
#include "tarn/base/fd.hpp"
#include "tarn/base/text.hpp"
#include "transfer_impl.hpp"

#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace tarn::client::detail {

namespace {

// FILETIME counts 100 ns ticks from 1601; Unix time from 1970.
constexpr std::int64_t kTicksTo1970 = 116444736000000000;

Error system_error(std::string_view what, const fs::path& path) {
  return Error::from_system_error(int(::GetLastError()))
      .context(fmt::format("failed to {} {}", what, to_display(path.string())));
}

Error fs_error(std::string_view what, const fs::path& path, std::error_code ec) {
  return Error::io(ec).context(fmt::format("failed to {} {}", what, to_display(path.string())));
}

HANDLE handle_of(int fd) { return reinterpret_cast<HANDLE>(::_get_osfhandle(fd)); }

FILETIME filetime_of(SystemTime t) {
  std::int64_t ticks = ns_of(t) / 100 + kTicksTo1970;
  FILETIME ft;
  ft.dwLowDateTime = DWORD(std::uint64_t(ticks) & 0xffffffffu);
  ft.dwHighDateTime = DWORD(std::uint64_t(ticks) >> 32);
  return ft;
}

// What the file or folder at `path` is; nothing there is no error.
Result<LocalStat> stat_path(const fs::path& path) {
  HANDLE h = ::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    auto code = ::GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return LocalStat{};
    return system_error("look at", path);
  }
  BY_HANDLE_FILE_INFORMATION info{};
  bool got = ::GetFileInformationByHandle(h, &info);
  ::CloseHandle(h);
  if (!got) return system_error("look at", path);
  LocalStat s;
  s.exists = true;
  s.is_dir = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  s.is_file = !s.is_dir;
  s.size = (std::uint64_t(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  std::int64_t ticks = std::int64_t((std::uint64_t(info.ftLastWriteTime.dwHighDateTime) << 32) |
                                    info.ftLastWriteTime.dwLowDateTime);
  s.mtime_ns = (ticks - kTicksTo1970) * 100;
  return s;
}

}  // namespace

Task<Result<LocalStat>> local_stat(fs::path path) {
  auto call = [path]() -> Result<LocalStat> { return stat_path(path); };
  co_return co_await rt::blocking(std::move(call));
}

Task<Result<std::vector<LocalEntry>>> local_list(fs::path dir) {
  auto call = [dir]() -> Result<std::vector<LocalEntry>> {
    std::vector<LocalEntry> out;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      LocalEntry entry{it->path().filename().string(), {}};
      if (auto st = stat_path(it->path())) entry.stat = *st;
      out.push_back(std::move(entry));
    }
    if (ec) return fs_error("read the folder", dir, ec);
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    return out;
  };
  co_return co_await rt::blocking(std::move(call));
}

Task<Result<bool>> local_make_dir(fs::path dir) {
  auto call = [dir]() -> Result<bool> {
    std::error_code ec;
    if (fs::create_directory(dir, ec)) return true;
    if (!ec && fs::is_directory(dir, ec)) return false;
    if (!ec) ec = std::make_error_code(std::errc::not_a_directory);
    return fs_error("make the folder", dir, ec);
  };
  co_return co_await rt::blocking(std::move(call));
}

Task<Result<UniqueFd>> local_open_read(fs::path path) {
  auto call = [path]() -> Result<UniqueFd> {
    UniqueFd fd(::_wopen(path.c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT));
    if (!fd)
      return Error::last_os_error().context(
          fmt::format("failed to open {}", to_display(path.string())));
    return fd;
  };
  co_return co_await rt::blocking(std::move(call));
}

Task<Result<UniqueFd>> local_open_write(fs::path path, bool truncate) {
  auto call = [path, truncate]() -> Result<UniqueFd> {
    int flags = _O_WRONLY | _O_CREAT | _O_BINARY | _O_NOINHERIT | (truncate ? _O_TRUNC : 0);
    UniqueFd fd(::_wopen(path.c_str(), flags, _S_IREAD | _S_IWRITE));
    if (!fd)
      return Error::last_os_error().context(
          fmt::format("failed to write {}", to_display(path.string())));
    return fd;
  };
  co_return co_await rt::blocking(std::move(call));
}

Task<Result<void>> local_write_at(int fd, std::span<const std::uint8_t> data,
                                  std::uint64_t offset) {
  auto call = [fd, data, offset]() -> Result<void> {
    std::size_t done = 0;
    while (done < data.size()) {
      OVERLAPPED at{};
      at.Offset = DWORD((offset + done) & 0xffffffffu);
      at.OffsetHigh = DWORD((offset + done) >> 32);
      DWORD n = 0;
      DWORD want = DWORD(std::min<std::size_t>(data.size() - done, 1u << 30));
      if (!::WriteFile(handle_of(fd), data.data() + done, want, &n, &at)) {
        return Error::from_system_error(int(::GetLastError())).context("failed to write the file");
      }
      if (n == 0) return Error::of_kind(ErrorKind::WriteZero);
      done += n;
    }
    return ok();
  };
  co_return co_await rt::blocking(std::move(call));
}

Task<Result<void>> local_set_time(int fd, SystemTime modified) {
  auto call = [fd, modified]() -> Result<void> {
    auto ft = filetime_of(modified);
    if (!::SetFileTime(handle_of(fd), nullptr, &ft, &ft)) {
      return Error::from_system_error(int(::GetLastError()))
          .context("failed to set the file's time");
    }
    return ok();
  };
  co_return co_await rt::blocking(std::move(call));
}

Task<Result<void>> local_set_time(fs::path path, SystemTime modified) {
  auto call = [path, modified]() -> Result<void> {
    HANDLE h = ::CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return system_error("set the time of", path);
    auto ft = filetime_of(modified);
    bool set = ::SetFileTime(h, nullptr, &ft, &ft);
    ::CloseHandle(h);
    if (!set) return system_error("set the time of", path);
    return ok();
  };
  co_return co_await rt::blocking(std::move(call));
}

Task<Result<void>> local_close(UniqueFd fd) {
  auto call = [fd = std::move(fd)]() mutable -> Result<void> { return fd.close(); };
  co_return co_await rt::blocking(std::move(call));
}

// Over what is there, as rename(2) does.
Task<Result<void>> local_rename(fs::path from, fs::path to) {
  auto call = [from, to]() -> Result<void> {
    if (!::MoveFileExW(from.c_str(), to.c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      return system_error("put in place", to);
    }
    return ok();
  };
  co_return co_await rt::blocking(std::move(call));
}

Task<void> local_remove(fs::path path) {
  auto call = [path] {
    std::error_code ignored;
    fs::remove(path, ignored);
  };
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
      OVERLAPPED where{};
      where.Offset = DWORD(at & 0xffffffffu);
      where.OffsetHigh = DWORD(at >> 32);
      DWORD got = 0;
      if (!::ReadFile(handle_of(fd), into, DWORD(want), &got, &where)) {
        if (::GetLastError() == ERROR_HANDLE_EOF) return std::size_t{0};
        return Error::from_system_error(int(::GetLastError())).context("failed to read the file");
      }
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
