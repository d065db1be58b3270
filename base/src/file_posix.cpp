// replace_file with POSIX's calls (the daemon's key and paired-computer
// files); the Windows build, which has no daemon, leaves it out.
#include "tarn/base/fd.hpp"
#include "tarn/base/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace tarn {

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

Result<void> replace_file(const std::filesystem::path& path, std::string_view content,
                          mode_t mode) {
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
