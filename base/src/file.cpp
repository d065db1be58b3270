#include "tarn/base/file.hpp"

#include "tarn/base/fd.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace tarn {

Result<std::string> read_file(const std::filesystem::path& path, std::size_t limit) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return Error::last_os_error();
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = retry_on_eintr([&] { return ::read(fd.get(), buf, sizeof buf); });
    if (n < 0) return Error::last_os_error();
    if (n == 0) return out;
    if (out.size() + static_cast<std::size_t>(n) > limit) {
      return Error::custom(ErrorKind::FileTooLarge, "file too large");
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
}

Result<void> ensure_directory(const std::filesystem::path& dir) {
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return {};
  std::filesystem::create_directories(dir, ec);
  if (ec) return Error::io(ec);
  return {};
}

std::filesystem::path replacing_temp_path(const std::filesystem::path& path) {
  auto temp = path;
  temp += ".new";
  return temp;
}

namespace {

// The new content in a file of its own, on disk before it takes the name.
Result<void> write_temp(const std::filesystem::path& temp, std::string_view content, mode_t mode) {
  // O_EXCL and O_NOFOLLOW: whatever lay at this name (a leftover, or a
  // link somebody planted) was unlinked before and is never written
  // through.
  UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
  if (!fd) return Error::last_os_error();
  Result<void> result;
  // The creation mask may have taken bits away, never added any; this
  // makes them exactly `mode`.
  if (::fchmod(fd.get(), mode) != 0) result = Error::last_os_error();
  if (result) result = write_all(fd.get(), content);
  if (result && ::fsync(fd.get()) != 0) result = Error::last_os_error();
  auto closed = fd.close();
  if (result) result = std::move(closed);
  return result;
}

}  // namespace

Result<void> replace_file(const std::filesystem::path& path, std::string_view content, mode_t mode) {
  auto temp = replacing_temp_path(path);
  if (::unlink(temp.c_str()) != 0 && errno != ENOENT) return Error::last_os_error();
  auto written = write_temp(temp, content, mode);
  if (written && ::rename(temp.c_str(), path.c_str()) != 0) written = Error::last_os_error();
  if (!written) {
    ::unlink(temp.c_str());
    return written;
  }
  UniqueFd dir(::open(path.parent_path().empty() ? "." : path.parent_path().c_str(),
                      O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir) ::fsync(dir.get());
  return {};
}

}  // namespace tarn
