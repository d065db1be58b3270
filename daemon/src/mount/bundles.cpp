#include "tarn/daemon/bundles.hpp"

#include "tarn/base/file.hpp"

#include <plist/plist.h>

#include <cstdlib>
#include <memory>

namespace tarn::daemon {

namespace fs = std::filesystem;

namespace {
constexpr const char* kMetadataFile = ".com.apple.mobile_container_manager.metadata.plist";
// Metadata lists are a few kilobytes; a larger file is not one.
constexpr std::size_t kMaxMetadataSize = 1 << 20;

struct PlistFree {
  void operator()(plist_t p) const { plist_free(p); }
};
using PlistPtr = std::unique_ptr<void, PlistFree>;

Result<void> scan_folder(const fs::path& folder, const char* failure, BundleMap& out) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return Error::io(ec).context(failure);
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;  // an unreadable entry ends the listing, as the system's iterator does
    auto name = get_name_from_plist(it->path());
    if (name) out.insert_or_assign(std::move(*name), it->path());
  }
  return {};
}

}  // namespace

std::optional<std::string> get_name_from_plist(const fs::path& folder) {
  auto read = read_file(folder / kMetadataFile, kMaxMetadataSize);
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
  TARN_TRY(BundleMap* map, BUNDLES.get_or_try_init([&] { return scan_containers(paths); }));
  return static_cast<const BundleMap*>(map);
}

Task<Result<const BundleMap*>> bundles(const DevicePaths& paths) {
  if (const BundleMap* ready = BUNDLES.get()) co_return ready;
  co_return co_await rt::blocking([&] { return bundles_blocking(paths); });
}

}  // namespace tarn::daemon
