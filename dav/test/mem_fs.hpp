// A file system held in memory: the second implementation the conformance
// suite runs against, and a fixture for handler tests that must not touch
// the disk.
#pragma once

#include "tarn/dav/fs.hpp"

#include <map>
#include <memory>
#include <mutex>

namespace tarn::dav::testing {

class MemFs final : public FileSystem {
 public:
  MemFs();

  Task<FsResult<std::unique_ptr<File>>> open(const DavPath& path,
                                             const OpenOptions& options) override;
  Task<FsResult<std::unique_ptr<DirStream>>> read_dir(const DavPath& path,
                                                      const ListOptions& options) override;
  Task<FsResult<Metadata>> metadata(const DavPath& path) override;
  Task<FsResult<void>> create_dir(const DavPath& path) override;
  Task<FsResult<void>> remove_dir(const DavPath& path) override;
  Task<FsResult<void>> remove_file(const DavPath& path) override;
  Task<FsResult<void>> rename(const DavPath& from, const DavPath& to) override;
  Task<FsResult<void>> copy(const DavPath& from, const DavPath& to) override;
  Task<FsResult<void>> set_modified(const DavPath& path, SystemTime time) override;
  Task<bool> have_props(const DavPath& path) override;
  Task<FsResult<std::vector<DavProp>>> get_props(const DavPath& path, bool with_values) override;
  Task<FsResult<std::string>> get_prop(const DavPath& path, const PropName& name) override;
  Task<FsResult<void>> patch_props(const DavPath& path, std::vector<PropChange> changes) override;
  Task<FsResult<Quota>> quota(const DavPath& path) override;

  // Shared between the map and open handles, so a file removed while open can still be read
  // through its handle.
  struct Node {
    bool dir = false;
    std::string data;
    SystemTime modified;
    // Goes into the etag; directories made by create_dir stay at 0.
    std::uint64_t version = 0;
    std::map<PropName, std::string> props;
  };

 private:
  FsResult<std::shared_ptr<Node>> find(const DavPath& path);
  FsResult<void> need_parent_dir(const DavPath& path);

  std::mutex mutex_;
  // Directories have entries of their own, and an entry's parent must be present as a directory
  // when it is added through open or create_dir.
  std::map<std::string, std::shared_ptr<Node>> nodes_;  // by path text
  // Creation, truncation, staged commits and copies draw the next number from here; plain writes
  // raise the node's own version instead.
  std::uint64_t versions_ = 0;
};

}  // namespace tarn::dav::testing
