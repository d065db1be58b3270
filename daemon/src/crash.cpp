#include "tarn/daemon/crash.hpp"

#include "tarn/base/fd.hpp"
#include "tarn/base/log.hpp"
#include "tarn/daemon/logger.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace tarn::daemon {

std::string crash_text(const PanicInfo& info) {
  std::string text = fmt::format("thread '{}' panicked at '{}'", info.thread_name, info.message);
  if (info.site) text += fmt::format(": {}:{}", info.site->file, info.site->line);
  return text;
}

namespace {

void write_crash_file(const std::filesystem::path& path, const std::string& text) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kLogFileMode));
  if (!fd) {
    auto error = Error::last_os_error();
    TARN_ERROR("tarn_server", "failed to output crash log to {}: {}", path.string(), error.debug());
    return;
  }
  (void)::fchmod(fd.get(), kLogFileMode);
  // A failed write leaves a partial file; there is nobody left to tell.
  (void)write_all(fd.get(), text);
  TARN_ERROR("tarn_server", "output crash log to {}", path.string());
}

}  // namespace

void log_panics(std::filesystem::path storage) {
  set_panic_hook([path = storage / "crash.log"](const PanicInfo& info) {
    std::string text = crash_text(info);
    // Logged before the file is touched, so the text reaches the log even when the file cannot be
    // opened.
    TARN_ERROR("panic", "{}", text);
    write_crash_file(path, text);
  });
}

}  // namespace tarn::daemon
