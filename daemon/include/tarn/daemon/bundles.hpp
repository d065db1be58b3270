// App container discovery: which container folder belongs to which app or
// app group. The only link is a property list that the system's container
// manager leaves inside each container folder.
#pragma once

#include "tarn/base/once.hpp"
#include "tarn/base/result.hpp"
#include "tarn/base/runtime.hpp"
#include "tarn/daemon/paths.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>

namespace tarn::daemon {

// Container identifier (bundle or app group identifier) → container folder.
using BundleMap = std::unordered_map<std::string, std::filesystem::path>;

// The identifier a container folder declares ("MCMMetadataIdentifier" in its
// ".com.apple.mobile_container_manager.metadata.plist", binary or XML), or
// nothing. Never fails otherwise.
std::optional<std::string> get_name_from_plist(const std::filesystem::path& folder);

// Scans the app group containers, then the app data containers (so an app's
// own container wins over a group declaring the same identifier). An entry
// that cannot be read is passed over. Fails with "failed to read AppGroup
// container" or "failed to read Applications container" and the system's
// error when a folder cannot be listed.
Result<BundleMap> scan_containers(const DevicePaths& paths);

// `BUNDLES`: built on first use and never again. A failed build publishes
// nothing, is logged (error, kMountTarget: the failure text and its cause)
// and the next use tries again. Blocking; async callers go through
// bundles().
inline OnceCell<BundleMap> BUNDLES;
Result<const BundleMap*> bundles_blocking(const DevicePaths& paths);
Task<Result<const BundleMap*>> bundles(const DevicePaths& paths);

}  // namespace tarn::daemon
