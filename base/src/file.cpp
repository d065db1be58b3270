#include "tarn/base/file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace tarn {

Result<std::string> read_file(const std::filesystem::path& path, std::size_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::last_os_error();
  std::string out;
  char buf[16384];
  Result<std::string> result = std::string();
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      result = Error::last_os_error();
      break;
    }
    if (n == 0) {
      result = std::move(out);
      break;
    }
    if (out.size() + static_cast<std::size_t>(n) > limit) {
      result = Error::custom(ErrorKind::FileTooLarge, "file too large");
      break;
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return result;
}

}  // namespace tarn
