// The open file and the directory listing of LocalFs.
#pragma once

#include "tarn/dav/fs.hpp"

#include <dirent.h>

#include <deque>
#include <functional>
#include <string>
#include <vector>

namespace tarn::dav {

class LocalFile final : public File {
 public:
  // Files this small that are opened only for reading are read whole at
  // open, in the same trip to the blocking pool, and closed at once.
  static constexpr std::size_t kPrefetchLimit = 64 * 1024;

  LocalFile(int fd, Metadata meta, bool writable) : fd_(fd), meta_(std::move(meta)), writable_(writable) {}
  ~LocalFile() override;

  // Makes the file staged: its data goes to `temp_path`, which replaces
  // `final_path` on commit (keeping the replaced file's mode, owner and
  // dead properties) and is removed if the file goes without a commit.
  // `note` is its note on `root` (see sys::create_staged).
  void stage(std::string temp_path, std::string final_path, std::string root, std::string note);
  // Holds the whole content instead of a descriptor.
  void hold(std::string content);

  Task<FsResult<std::size_t>> read(std::span<std::uint8_t> buf) override;
  Task<FsResult<void>> write(std::span<const std::uint8_t> data) override;
  Task<FsResult<void>> seek(std::uint64_t offset) override;
  Task<FsResult<Metadata>> metadata() override;
  Task<FsResult<void>> commit() override;

 private:
  int fd_;
  Metadata meta_;
  bool writable_;
  std::optional<std::string> content_;
  std::uint64_t pos_ = 0;
  // Whether reads try the page cache on the calling thread first.
  bool try_nowait_ = true;
  std::string temp_path_;
  std::string final_path_;
  std::string root_;
  std::string note_;
};

class LocalDirStream final : public DirStream {
 public:
  // Entries whose names `skip` accepts are left out. With `props_of` set
  // (the folder's path on disk), each entry's dead properties are read too.
  LocalDirStream(DIR* dir, std::function<bool(std::string_view)> skip,
                 std::optional<std::string> props_of = std::nullopt)
      : dir_(dir), skip_(std::move(skip)), props_of_(std::move(props_of)) {}
  ~LocalDirStream() override;
  Task<FsResult<std::optional<DirEntry>>> next() override;

 private:
  // Reads up to `max` entries with their metadata. Blocking.
  FsResult<void> fill(std::size_t max);

  DIR* dir_;
  std::function<bool(std::string_view)> skip_;
  std::optional<std::string> props_of_;
  std::deque<DirEntry> buffered_;
  bool end_ = false;
};

}  // namespace tarn::dav
