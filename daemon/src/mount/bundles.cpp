#include "tarn/daemon/bundles.hpp"

#include "tarn/base/fd.hpp"
#include "tarn/base/log.hpp"
#include "tarn/daemon/mounts.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <plist/plist.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <memory>

namespace tarn::daemon {

namespace fs = std::filesystem;

namespace {
constexpr const char* kMetadataFile = ".com.apple.mobile_container_manager.metadata.plist";
// Metadata lists are a few kilobytes; a larger file is not one.
constexpr std::size_t kMaxMetadataSize = 1 << 20;
// Failed reads of a folder's listing in a row after which the folder counts
// as unreadable. A single bad entry fails once; the same error this many
// times over means the listing cannot move on, and each try is one cheap
// system call, so the bound only has to end the loop.
constexpr int kMaxUnreadableInARow = 64;

struct PlistFree {
  void operator()(plist_t p) const { plist_free(p); }
};
using PlistPtr = std::unique_ptr<void, PlistFree>;

struct DirClose {
  void operator()(DIR* d) const { ::closedir(d); }
};

// The metadata list of one container, or nothing. Opened without waiting
// and taken only when it is a regular file: a FIFO or a device planted
// under that name would otherwise hold the scan, and every mount and
// command waiting for BUNDLES, for as long as nobody writes to it.
std::optional<std::string> read_metadata(const fs::path& file) {
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uint64_t>(st.st_size) > kMaxMetadataSize) {
    return std::nullopt;
  }
  std::string data;
  char buf[16384];
  for (;;) {
    ssize_t n = retry_on_eintr([&] { return ::read(fd.get(), buf, sizeof buf); });
    if (n < 0) return std::nullopt;
    if (n == 0) return data;
    if (data.size() + static_cast<std::size_t>(n) > kMaxMetadataSize) return std::nullopt;
    data.append(buf, static_cast<std::size_t>(n));
  }
}

Result<void> scan_folder(const fs::path& folder, const char* failure, BundleMap& out) {
  std::unique_ptr<DIR, DirClose> dir(::opendir(folder.c_str()));
  if (!dir) return Error::last_os_error().context(failure);
  int failed_in_a_row = 0;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (!entry && errno == 0) break;  // the end
    if (!entry) {
      // An entry that cannot be read is passed over. A folder that fails
      // on and on (a broken disk block returns the same error at the same
      // place for ever) is not listed at all: a partial map would stand
      // until the next restart.
      int error = errno;
      if (++failed_in_a_row >= kMaxUnreadableInARow) {
        return Error::from_errno(error).context(failure);
      }
      continue;
    }
    failed_in_a_row = 0;
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    auto path = folder / name;
    auto id = get_name_from_plist(path);
    if (id) out.insert_or_assign(std::move(*id), std::move(path));
  }
  return {};
}

}  // namespace

std::optional<std::string> get_name_from_plist(const fs::path& folder) {
  auto read = read_metadata(folder / kMetadataFile);
  if (!read) return std::nullopt;
  const std::string& data = *read;
  plist_t raw = nullptr;
  plist_from_memory(data.data(), static_cast<uint32_t>(data.size()), &raw);
  PlistPtr root(raw);
  if (!root || plist_get_node_type(root.get()) != PLIST_DICT) return std::nullopt;
  plist_t item = plist_dict_get_item(root.get(), "MCMMetadataIdentifier");
  if (!item || plist_get_node_type(item) != PLIST_STRING) return std::nullopt;
  char* value = nullptr;
  plist_get_string_val(item, &value);
  if (!value) return std::nullopt;
  std::string id(value);
  std::free(value);
  return id;
}

Result<BundleMap> scan_containers(const DevicePaths& paths) {
  BundleMap map;
  TARN_CHECK(scan_folder(paths.app_groups(), "failed to read AppGroup container", map));
  TARN_CHECK(scan_folder(paths.app_data(), "failed to read Applications container", map));
  return map;
}

Result<const BundleMap*> bundles_blocking(const DevicePaths& paths) {
  auto map = BUNDLES.get_or_try_init([&] { return scan_containers(paths); });
  if (!map) {
    // Reported here, once per failed build, for every caller: the mount
    // that needed the map and the "bundles" command, whose own failure
    // line carries only its outermost message.
    TARN_ERROR(kMountTarget, "{}", map.error().to_string());
    return std::move(map).error();
  }
  return static_cast<const BundleMap*>(*map);
}

Task<Result<const BundleMap*>> bundles(const DevicePaths& paths) {
  if (const BundleMap* ready = BUNDLES.get()) co_return ready;
  co_return co_await rt::blocking([&] { return bundles_blocking(paths); });
}

}  // namespace tarn::daemon
