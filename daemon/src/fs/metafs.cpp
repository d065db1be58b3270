#include "tarn/daemon/metafs.hpp"

#include "tarn/base/log.hpp"
#include "tarn/dav/handler.hpp"

#include <sys/statvfs.h>

#include <cerrno>
#include <vector>

namespace tarn::daemon {

using dav::DavPath;
using dav::FsErrc;
using dav::FsResult;

dav::Metadata meta_fs_metadata() {
  dav::Metadata meta;
  meta.length = 0;
  meta.modified = std::chrono::system_clock::now();
  meta.is_dir = true;
  return meta;
}

Task<FsResult<std::unique_ptr<dav::File>>> MetaFs::open(const DavPath& path,
                                                        const dav::OpenOptions&) {
  TARN_ERROR(kMetaFsTarget, "returning 404 for open({})", path);
  co_return FsErrc::NotFound;
}

Task<FsResult<std::unique_ptr<dav::DirStream>>> MetaFs::read_dir(const DavPath&,
                                                                 const dav::ListOptions&) {
  std::vector<dav::DirEntry> entries;
  {
    // The read lock lasts only for this block: the stream works from a copy, so a slow client does
    // not hold up changes to the table.
    auto table = co_await mounts_.read();
    entries.reserve(table->size());
    for (const auto& [name, handler] : *table) entries.push_back({name, meta_fs_metadata()});
  }
  co_return dav::vector_dir_stream(std::move(entries));
}

Task<FsResult<dav::Metadata>> MetaFs::metadata(const DavPath&) { co_return meta_fs_metadata(); }

Task<FsResult<dav::Quota>> MetaFs::quota(const DavPath&) {
  if (space_of_.empty()) co_return FsErrc::NotImplemented;
  auto work = [folder = space_of_]() -> FsResult<dav::Quota> {
    struct statvfs v {};
    if (::statvfs(folder.c_str(), &v) != 0) {
      return dav::FsError::from_errno(errno, "statvfs(" + folder.string() + ")");
    }
    dav::Quota q;
    // With 1000 blocks of 4096 bytes, 300 free and 250 open to ordinary users, used is 700 * 4096
    // = 2867200 and available 250 * 4096 = 1024000; the reserved 50 blocks are in neither.
    q.used = static_cast<std::uint64_t>(v.f_blocks - v.f_bfree) * v.f_frsize;
    q.available = static_cast<std::uint64_t>(v.f_bavail) * v.f_frsize;
    return q;
  };
  auto done = co_await rt::blocking(std::move(work));
  co_return done;
}

std::shared_ptr<dav::DavHandler> metafs(const std::filesystem::path& space_of) {
  return METAFS.get_or_init([&] {
    // No lock store, no prefix; its index offers no changes, which the root
    // refuses anyway. Every other setting at the handler's default.
    dav::HandlerConfig config;
    config.fs = std::make_shared<MetaFs>(DAV_MOUNTS, space_of);
    config.index_actions = false;
    return dav::make_dav_handler(std::move(config));
  });
}

}  // namespace tarn::daemon
