#include "tarn/base/platform/files.hpp"

#include "tarn/base/fd.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace tarn::platform {

namespace fs = std::filesystem;

int open_for_reading(const fs::path& path) { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }

Result<void> make_private_directory(const fs::path& dir) {
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return {};
  if (dir.has_parent_path()) {
    fs::create_directories(dir.parent_path(), ec);
    if (ec) return Error::io(ec).context("failed to create " + dir.parent_path().string());
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return Error::last_os_error().context("failed to create " + dir.string());
  }
  return {};
}

Result<void> replace_file(const fs::path& path, std::string_view bytes, Access access) {
  std::string temp = path.string() + ".XXXXXX";
  UniqueFd fd(::mkstemp(temp.data()));  // mode 0600
  if (!fd)
    return Error::last_os_error().context("failed to create a file in " +
                                          path.parent_path().string());
  Result<void> written;
  if (access == Access::Readable && ::fchmod(fd.get(), 0644) != 0) written = Error::last_os_error();
  if (written) written = write_all(fd.get(), bytes);
  if (written && ::fsync(fd.get()) != 0) written = Error::last_os_error();
  if (written) written = fd.close();
  if (written && ::rename(temp.c_str(), path.c_str()) != 0) written = Error::last_os_error();
  if (!written) {
    ::unlink(temp.c_str());
    return std::move(written).error().context("failed to write " + path.string());
  }
  return {};
}

// A new link and then the old one removed: link() never replaces.
Result<void> rename_no_replace(const fs::path& from, const fs::path& to) {
  if (::link(from.c_str(), to.c_str()) != 0) return Error::last_os_error();
  if (::unlink(from.c_str()) != 0) {
    return Error::last_os_error().context("failed to remove " + from.string() +
                                          " after linking it as " + to.string());
  }
  return {};
}

Result<std::string> read_private_file(const fs::path& path, std::size_t limit) {
  // Non-blocking, so that a FIFO in its place fails below instead of
  // waiting for a writer; links are followed, as for any key file.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return Error::last_os_error();
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Error::last_os_error();
  if (!S_ISREG(st.st_mode)) return Error::msg("it is not a plain file", ErrorKind::InvalidData);
  if ((st.st_mode & 077) != 0) {
    char mode[16];
    std::snprintf(mode, sizeof mode, "%04o", unsigned(st.st_mode & 07777));
    return Error::msg(std::string("its mode is ") + mode, ErrorKind::PermissionDenied);
  }
  std::string text;
  char buf[1024];
  for (;;) {
    auto n = retry_on_eintr([&] { return ::read(fd.get(), buf, sizeof buf); });
    if (n < 0) return Error::last_os_error();
    if (n == 0) return text;
    text.append(buf, std::size_t(n));
    if (text.size() > limit) return Error::custom(ErrorKind::FileTooLarge, "file too large");
  }
}

Result<bool> create_private_file(const fs::path& path, std::string_view bytes) {
  std::string temp = path.string() + ".XXXXXX";
  UniqueFd fd(::mkstemp(temp.data()));  // mode 0600
  if (!fd)
    return Error::last_os_error().context("failed to create a file in " +
                                          path.parent_path().string());
  auto written = write_all(fd.get(), bytes);
  if (written && ::fsync(fd.get()) != 0) written = Error::last_os_error();
  if (written) written = fd.close();
  bool there = false;
  if (written && ::link(temp.c_str(), path.c_str()) != 0) {
    if (errno == EEXIST) {
      there = true;
    } else {
      written = Error::last_os_error();
    }
  }
  ::unlink(temp.c_str());
  if (!written) return std::move(written).error().context("failed to write " + path.string());
  if (there) return false;
  // The folder's entry is on disk too, so that the file outlives a crash.
  if (UniqueFd dir(::open(path.parent_path().empty() ? "." : path.parent_path().c_str(),
                          O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      dir) {
    (void)::fsync(dir.get());
  }
  return true;
}

std::optional<FileStamp> file_stamp(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
#ifdef __APPLE__
  const timespec& modified = st.st_mtimespec;
#else
  const timespec& modified = st.st_mtim;
#endif
  return FileStamp{std::int64_t(modified.tv_sec) * 1000000000 + modified.tv_nsec,
                   std::uint64_t(st.st_size), std::uint64_t(st.st_ino)};
}

struct HeldFile::State {
  UniqueFd fd;
  fs::path path;
};

HeldFile::HeldFile(std::unique_ptr<State> state) : state_(std::move(state)) {}
HeldFile::HeldFile(HeldFile&&) noexcept = default;
HeldFile& HeldFile::operator=(HeldFile&&) noexcept = default;

HeldFile::~HeldFile() {
  if (!state_) return;
  // Removed before the lock goes with the descriptor: a process that takes
  // the name next makes a file of its own.
  ::unlink(state_->path.c_str());
}

Result<std::optional<HeldFile>> HeldFile::take(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!fd) return Error::last_os_error().context("failed to open " + path.string());
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return std::optional<HeldFile>();
    return Error::last_os_error().context("failed to lock " + path.string());
  }
  return std::optional<HeldFile>(HeldFile(std::make_unique<State>(State{std::move(fd), path})));
}

void HeldFile::rewrite(std::string_view text) {
  if (!state_) return;
  if (::pwrite(state_->fd.get(), text.data(), text.size(), 0) == ssize_t(text.size())) {
    (void)!::ftruncate(state_->fd.get(), off_t(text.size()));
  }
}

std::optional<std::string> read_held_file(const fs::path& path, std::size_t limit) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  // A lock we can take means that nobody holds the file.
  if (::flock(fd.get(), LOCK_SH | LOCK_NB) == 0) return std::nullopt;
  std::string text(limit, '\0');
  ssize_t n = ::pread(fd.get(), text.data(), text.size(), 0);
  text.resize(n > 0 ? std::size_t(n) : 0);
  return text;
}

}  // namespace tarn::platform
