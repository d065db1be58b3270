/*
 * Closes owned descriptors and writes whole buffers to a descriptor, resuming after partial
 * writes.
 */
#include "tarn/base/fd.hpp"

#include <unistd.h>

namespace tarn {

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Result<void> UniqueFd::close() {
  // Ownership is given up before closing, so a failed close is reported once and not tried again.
  int fd = release();
  if (fd >= 0 && ::close(fd) != 0) return Error::last_os_error();
  return {};
}

Result<void> write_all(int fd, std::string_view data, std::size_t* written) {
  std::size_t done = 0;
  Result<void> result;
  while (done < data.size()) {
    ssize_t n = retry_on_eintr([&] { return ::write(fd, data.data() + done, data.size() - done); });
    if (n < 0) {
      result = Error::last_os_error();
      break;
    }
    // Without this a write that makes no progress would loop forever.
    if (n == 0) {
      result = Error::of_kind(ErrorKind::WriteZero);
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  // Set on failure too, so the caller learns how much went out.
  if (written) *written = done;
  return result;
}

}  // namespace tarn
