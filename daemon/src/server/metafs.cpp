/*
 * Presents the mount table as one flat folder whose entries are the mount names. Each listing
 * reads the table afresh, so reloaded mounts show up in the next one. Opening a path fails with
 * NotFound, while metadata describes whatever path it is given as a directory modified just now.
 */
#include "tarn/daemon/metafs.hpp"

#include "tarn/base/log.hpp"
#include "tarn/dav/handler.hpp"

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
    // The lock covers only the copying of names; the stream is built from that copy, so sending a
    // listing does not hold back a table reload.
    auto table = co_await mounts_.read();
    entries.reserve(table->size());
    for (const auto& [name, handler] : *table) entries.push_back({name, meta_fs_metadata()});
  }
  co_return dav::vector_dir_stream(std::move(entries));
}

Task<FsResult<dav::Metadata>> MetaFs::metadata(const DavPath&) { co_return meta_fs_metadata(); }

std::shared_ptr<http::Handler> metafs() {
  // Built on the first call and shared by later ones.
  return METAFS.get_or_init([] {
    // No lock store, no prefix: every other setting at the handler's default.
    dav::HandlerConfig config;
    config.fs = std::make_shared<MetaFs>(DAV_MOUNTS);
    return std::shared_ptr<http::Handler>(dav::make_dav_handler(std::move(config)));
  });
}

}  // namespace tarn::daemon
