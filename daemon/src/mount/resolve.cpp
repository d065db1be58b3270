// create_dav_handler: from a mount of the list to a configured handler.
#include "tarn/base/log.hpp"
#include "tarn/base/text.hpp"
#include "tarn/daemon/bundles.hpp"
#include "tarn/daemon/mounts.hpp"
#include "tarn/daemon/photofs.hpp"
#include "tarn/dav/handler.hpp"
#include "tarn/dav/local_fs.hpp"

#include <algorithm>
#include <filesystem>

namespace tarn::daemon {

namespace fs = std::filesystem;
using config::MountPreset;
using config::MountType;

namespace {

constexpr const char* kLocalStorageGroup = "group.com.apple.FileProvider.LocalStorage";

// Every folder mount is served with the same switches.
dav::LocalFsOptions folder_options() {
  return dav::LocalFsOptions{.public_modes = true, .case_insensitive = false, .macos = true};
}

// The folder a container identifier declares, or nothing. A BUNDLES build
// that fails has been reported and is tried again by the next mount that
// needs it.
std::optional<fs::path> container(const DevicePaths& paths, const std::string& id) {
  auto map = bundles_blocking(paths);
  if (!map) return std::nullopt;
  auto it = (*map)->find(id);
  if (it == (*map)->end()) return std::nullopt;
  return it->second;
}

std::shared_ptr<dav::FileSystem> serve_folder(const std::string& name, const fs::path& folder) {
  std::error_code ec;
  // The system sees a path only up to its first NUL: "/a\0junk" would
  // serve "/a". Such a path names no folder. Symbolic links are followed:
  // a link to a folder is a folder.
  if (folder.native().find('\0') != std::string::npos || !fs::is_directory(folder, ec)) {
    TARN_ERROR(kMountTarget, "Mount '{}' -> {} DOESN'T EXIST", name, to_display(folder.native()));
    return nullptr;
  }
  TARN_INFO(kMountTarget, "Mount '{}' -> {}", name, to_display(folder.native()));
  dav::remove_interrupted_uploads(folder.native());
  return std::make_shared<dav::LocalFs>(folder.native(), folder_options());
}

// The file system a mount is served from: a folder, the camera roll, or
// null for a refused mount.
std::shared_ptr<dav::FileSystem> resolve(const DevicePaths& paths, const std::string& name,
                                         MountType mount) {
  // Every kind but the camera roll comes down to a `path` mount, which is
  // resolved again from the name check on.
  for (;;) {
    if (!valid_mount_name(name)) {
      TARN_WARN(kMountTarget, "Mount [{}] has an invalid name, skipping!", name);
      return nullptr;
    }
    if (auto* p = std::get_if<MountType::Path>(&mount.kind)) return serve_folder(name, p->path);
    if (auto* icloud = std::get_if<MountType::ICloudBundle>(&mount.kind)) {
      std::string folder = icloud->id;
      std::replace(folder.begin(), folder.end(), '.', '~');
      // Appended as text, not joined as a path: an identifier beginning
      // with "/" would otherwise replace the whole folder, and with every
      // "." turned into "~" no ".." can lead out of it.
      mount = MountType::path(paths.mobile_documents().native() + "/" + folder);
      continue;
    }
    if (auto* bundle = std::get_if<MountType::Bundle>(&mount.kind)) {
      auto folder = container(paths, bundle->id);
      if (!folder) return nullptr;
      mount = MountType::path(folder->native());
      continue;
    }
    switch (std::get<MountType::Preset>(mount.kind).preset) {
      case MountPreset::photos:
        TARN_INFO(kMountTarget, "Mount '{}' -> Photos", name);
        return std::make_shared<PhotoFs>(paths.camera_roll().native());
      case MountPreset::localfiles: {
        auto group = container(paths, kLocalStorageGroup);
        if (!group) return nullptr;
        mount = MountType::path((*group / "File Provider Storage").native());
        continue;
      }
      case MountPreset::home: mount = MountType::path(paths.mobile.native()); continue;
      case MountPreset::documents: mount = MountType::path(paths.documents().native()); continue;
    }
    return nullptr;
  }
}

}  // namespace

std::shared_ptr<dav::DavHandler> create_dav_handler(const DevicePaths& paths, std::string name,
                                                    MountType mount) {
  auto fs = resolve(paths, name, std::move(mount));
  if (!fs) return nullptr;
  dav::HandlerConfig config;
  config.fs = std::move(fs);
  config.locks = std::make_shared<dav::LockStore>();
  config.prefix = "/" + name;
  return dav::make_dav_handler(std::move(config));
}

}  // namespace tarn::daemon
