// A file system that fails on purpose: it passes every call to the file
// system it wraps, and the Nth call (counted over the file system, the
// files it opened and the listings it made) fails with a system error
// instead, as if the disk had run full (ENOSPC), broken (EIO) or refused
// (EACCES). The failing call does not reach the wrapped file system.
// Without `rename` it answers every rename NotImplemented (uncounted), as a
// file system whose folders lie on several devices may, so that the
// handler moves by copying and deleting.
#pragma once

#include "tarn/dav/fs.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tarn::dav::testing {

class FaultPlan {
 public:
  // Fails call number `n` (from 1, counted from now on) with `err`, and
  // every call after it too when `sticky` (a disk that stays broken).
  void arm(int n, int err, bool sticky = false);
  // Counts calls from now on without failing any.
  void count_only() { arm(0, 0); }
  // The calls counted since the last arm(), and their names in order.
  int calls() const;
  std::vector<std::string> names() const;
  // Whether a call failed since the last arm().
  bool fired() const;

  // The error for the next call, named `what`, if it is to fail.
  std::optional<FsError> next(std::string_view what);

 private:
  mutable std::mutex mutex_;
  int calls_ = 0;
  int fail_at_ = 0;
  int err_ = 0;
  bool sticky_ = false;
  bool fired_ = false;
  std::vector<std::string> names_;
};

class FaultyFs final : public FileSystem {
 public:
  FaultyFs(std::shared_ptr<FileSystem> inner, std::shared_ptr<FaultPlan> plan, bool rename = true)
      : inner_(std::move(inner)), plan_(std::move(plan)), rename_(rename) {}

  Task<FsResult<std::unique_ptr<File>>> open(const DavPath& path, const OpenOptions& options) override;
  Task<FsResult<std::unique_ptr<DirStream>>> read_dir(const DavPath& path,
                                                      const ListOptions& options) override;
  Task<FsResult<Metadata>> metadata(const DavPath& path) override;
  Task<FsResult<ReadTarget>> open_read(const DavPath& path) override;
  Task<FsResult<Metadata>> symlink_metadata(const DavPath& path) override;
  Task<FsResult<void>> create_dir(const DavPath& path) override;
  Task<FsResult<void>> remove_dir(const DavPath& path) override;
  Task<FsResult<void>> remove_file(const DavPath& path) override;
  Task<FsResult<void>> rename(const DavPath& from, const DavPath& to) override;
  Task<FsResult<void>> copy(const DavPath& from, const DavPath& to) override;
  Task<FsResult<void>> set_accessed(const DavPath& path, SystemTime time) override;
  Task<FsResult<void>> set_modified(const DavPath& path, SystemTime time) override;
  Task<bool> have_props(const DavPath& path) override;
  Task<FsResult<std::vector<DavProp>>> get_props(const DavPath& path, bool with_values) override;
  Task<FsResult<std::string>> get_prop(const DavPath& path, const PropName& name) override;
  Task<FsResult<void>> patch_props(const DavPath& path, std::vector<PropChange> changes) override;
  Task<FsResult<Quota>> quota(const DavPath& path) override;

 private:
  std::shared_ptr<FileSystem> inner_;
  std::shared_ptr<FaultPlan> plan_;
  bool rename_;
};

}  // namespace tarn::dav::testing
