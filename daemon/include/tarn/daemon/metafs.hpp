// The root of the WebDAV tree: a read-only folder whose children are the
// mounts. Everything below a mount name is that mount's handler's business.
#pragma once

#include "tarn/base/once.hpp"
#include "tarn/daemon/mounts.hpp"
#include "tarn/dav/fs.hpp"

#include <filesystem>
#include <memory>
#include <string_view>

namespace tarn::daemon {

inline constexpr std::string_view kMetaFsTarget = "tarn_server::server::metafs";

// What the root view says of every path: a directory of length 0, modified
// now.
dav::Metadata meta_fs_metadata();

// The file system of the root view. Every path is a directory; listing any
// of them yields the mount names of a snapshot of the table; opening
// anything fails with NotFound after an error record; nothing can be
// created, removed, moved or copied (NotImplemented).
class MetaFs final : public dav::FileSystem {
 public:
  // The root answers the free and used space of the file system that
  // holds `space_of` (the mobile user's home: where the mounts' data
  // lives, and the URL users mount); none when it is empty.
  explicit MetaFs(RwLock<MountTable>& mounts, std::filesystem::path space_of = {})
      : mounts_(mounts), space_of_(std::move(space_of)) {}

  Task<dav::FsResult<std::unique_ptr<dav::File>>> open(const dav::DavPath& path,
                                                       const dav::OpenOptions& options) override;
  // Takes the table's read lock only to copy the names.
  Task<dav::FsResult<std::unique_ptr<dav::DirStream>>> read_dir(
      const dav::DavPath& path, const dav::ListOptions& options) override;
  Task<dav::FsResult<dav::Metadata>> metadata(const dav::DavPath& path) override;
  // The space of `space_of`, whatever the path; NotImplemented without one.
  Task<dav::FsResult<dav::Quota>> quota(const dav::DavPath& path) override;

 private:
  RwLock<MountTable>& mounts_;
  std::filesystem::path space_of_;
};

// `METAFS`: the root view's handler over DAV_MOUNTS, built on first use,
// with no lock store and no prefix, answering the space of `space_of`.
inline OnceCell<std::shared_ptr<dav::DavHandler>> METAFS;
std::shared_ptr<dav::DavHandler> metafs(const std::filesystem::path& space_of);

}  // namespace tarn::daemon
