// The local folder file system: serves one folder of the machine.
//
// Symbolic links already inside the folder are followed (the device's own
// folders use them); nothing here ever creates one. Files and folders it
// makes get the mode its switches say and the owner and group of the
// folder they are made in (a replaced file keeps its own). Dead properties live in
// extended attributes of the file, one attribute per property, so they
// survive restarts and travel with the file on rename and copy.
#pragma once

#include "tarn/dav/budget.hpp"
#include "tarn/dav/fs.hpp"

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>

namespace tarn::dav {

// What the read-ahead and write-behind buffers of every LocalFs file take
// together, for the whole process: beyond it a transfer reads and writes
// as it would without (a trip to the blocking pool per piece), with more
// CPU but nothing more held. A transfer takes two buffers at most:
// 2 x 256 KiB to read ahead, 2 x 512 KiB to write behind. Most transfers
// take none: a file in memory is read without them, and a one-piece
// upload writes without. The daemon's 64 tunnels may carry 16 streams
// each, though its stream budget admits 64 at once; either way this
// bounds what they hold here, whatever their number, to 2 MiB more than
// before: with the stream buffers' 40 MiB, 4 MiB of grown windows and the
// 12 MiB of a daemon at rest, 58 MiB (61 MB) at worst, under the 100 MB
// limit. 2 MiB keep two uploads or four downloads from the disk at full
// speed at once, more than a phone's link carries.
inline constexpr std::size_t kTransferBudget = 2 << 20;
// The budget of every LocalFs unless given another.
std::shared_ptr<MemoryBudget> process_transfer_budget();

struct LocalFsOptions {
  // Folders created get mode 0755 and files 0644; off: 0700 and 0600.
  bool public_modes = true;
  // Names that miss exactly are looked up again ignoring ASCII case.
  bool case_insensitive = false;
  // Answers the probes macOS clients make without touching the disk, see
  // `is_macos_probe_name`.
  bool macos = true;
  // Where read-ahead and write-behind buffers come from; null: the
  // process's (kTransferBudget).
  std::shared_ptr<MemoryBudget> transfer_budget = nullptr;
};

// In macOS client mode these names are never looked up on disk: reading
// one (GET, PROPFIND, ...) answers NotFound, writing one (PUT, MKCOL, the
// destination of COPY or MOVE, PROPPATCH) answers Forbidden, and listings
// leave them out. They are the Finder's per-folder markers and caches
// (".DS_Store", ".localized", ".VolumeIcon.icns",
// ".TemporaryItems", ".Trashes", ".fseventsd", ".Spotlight-V100",
// ".metadata_never_index", ".metadata_never_index_unless_rootfs",
// ".metadata_direct_scope_only", ".ql_disablethumbnails", ".ql_disablecache",
// "Icon\r") and AppleDouble companions ("._" followed by a name), in which
// Finder would store resource forks and extended attributes as separate
// files. Removing a directory removes such leftovers inside it first.
bool is_macos_probe_name(std::string_view name);

// Removes what uploads and copies into `root` left behind when the process
// writing them died (a kill during a PUT, or during a COPY or MOVE of a
// folder from another mount): their staging files and folders, which are
// never listed or served, would otherwise stay for good. A folder that
// such a copy had moved aside to replace it goes back to its name. Uploads of this process
// that are still running keep theirs, so it is safe while the folder is
// being served. Blocking; call it when a folder is about to be served.
// Returns how many files and folders went. Listings remove such files (not
// folders) they come across too.
std::size_t remove_interrupted_uploads(const std::string& root);

class LocalFs final : public FileSystem {
 public:
  // `root` is the folder served; it is not checked here.
  LocalFs(std::string root, LocalFsOptions options = {});

  const std::string& root() const { return root_; }
  const LocalFsOptions& options() const { return options_; }

  Task<FsResult<std::unique_ptr<File>>> open(const DavPath& path,
                                             const OpenOptions& options) override;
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
  // In a staging folder beside the final place, named like the staging
  // files of uploads (hidden, noted on the root, cleared by
  // remove_interrupted_uploads).
  Task<FsResult<std::unique_ptr<StagedTree>>> stage_tree(const DavPath& path) override;

 private:
  // The path on disk. Blocking (case-insensitive look-up reads folders).
  std::string real(const DavPath& path) const;
  bool hidden(const DavPath& path) const;
  // Gives a folder just made this file system's mode and its parent's
  // owner. Blocking.
  void made_dir(const std::string& target) const;
  int dir_mode() const { return options_.public_modes ? 0755 : 0700; }
  int file_mode() const { return options_.public_modes ? 0644 : 0600; }

  std::string root_;
  LocalFsOptions options_;
  // 0 not probed yet, 1 extended attributes work, 2 they do not.
  mutable std::atomic<int> xattr_support_{0};
};

}  // namespace tarn::dav
