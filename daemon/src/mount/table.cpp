// Load mounts: the only writer of the mount table.
#include "tarn/base/file.hpp"
#include "tarn/base/log.hpp"
#include "tarn/daemon/mounts.hpp"

#include <fmt/format.h>

namespace tarn::daemon {

namespace {

Result<config::MountList> read_mount_list(const std::filesystem::path& file) {
  TARN_TRY(std::string text, read_file(file, kMaxMountsFile));
  TARN_TRY(config::MountList list, config::parse_mounts(text));
  if (list.size() > kMaxMounts) {
    return Error::msg(fmt::format("{} mounts, more than the {} served", list.size(), kMaxMounts));
  }
  return list;
}

MountTable build_table(const DevicePaths& paths, config::MountList list) {
  MountTable fresh;
  for (auto& [name, mount] : list) {
    auto handler = create_dav_handler(paths, name, std::move(mount));
    if (handler) fresh.emplace(std::move(name), std::move(handler));
  }
  return fresh;
}

}  // namespace

Task<Result<void>> load_mounts(const DevicePaths& paths, RwLock<MountTable>& table,
                               std::string_view target) {
  // Lambdas are named before co_await: g++ 12 mishandles capturing
  // temporaries inside a co_await expression.
  auto read = [file = paths.mounts_file()] { return read_mount_list(file); };
  auto list = co_await rt::blocking(std::move(read));
  if (!list) {
    TARN_ERROR(target, "failed to read mounts.json: {}", list.error().to_string());
    co_return std::move(list).error();
  }
  TARN_INFO(target, "loaded mounts.json");
  // Folder checks and the container scan happen here, before the lock, so
  // they never hold up a request.
  auto build = [paths, mounts = std::move(list).value()]() mutable {
    return build_table(paths, std::move(mounts));
  };
  MountTable fresh = co_await rt::blocking(std::move(build));
  {
    auto guard = co_await table.write();
    guard->swap(fresh);
    // No request finds the old handlers from here on; each ends, with the
    // WebDAV locks in its store, once the requests already running on it
    // are done.
    fresh.clear();
  }
  co_return ok();
}

}  // namespace tarn::daemon
