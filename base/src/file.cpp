#include "tarn/base/file.hpp"

#include "tarn/base/fd.hpp"
#include "tarn/base/platform/files.hpp"

#include <unistd.h>

#include <cerrno>

namespace tarn {

Result<std::string> read_file(const std::filesystem::path& path, std::size_t limit) {
  UniqueFd fd(platform::open_for_reading(path));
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
  // Overwrites whatever ec the test above left, such as "not found" for a missing path.
  std::filesystem::create_directories(dir, ec);
  if (ec) return Error::io(ec);
  return {};
}

std::filesystem::path replacing_temp_path(const std::filesystem::path& path) {
  auto temp = path;
  temp += ".new";
  return temp;
}

}  // namespace tarn
