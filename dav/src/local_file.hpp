// The open file and the directory listing of LocalFs.
#pragma once

#include "read_ahead.hpp"
#include "write_behind.hpp"

#include "tarn/dav/budget.hpp"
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
  // What one trip to the blocking pool reads of a file that is not in
  // memory, read ahead of the reader in two buffers (ReadAhead). A trip
  // costs some 20 µs of wake-ups on this project's machine, so reads of
  // 60 KiB (what a GET asks at a time) spent about 0.3 CPU s per GB on
  // trips alone; four times fewer leave the copies the larger cost. Chunks
  // of 1 MiB cost more, not less (the copies then miss the caches), and
  // each transfer holds two. To be tuned on the device, whose flash,
  // caches and wake-ups differ.
  static constexpr std::size_t kReadChunk = 256 * 1024;
  // What one trip writes of an upload, written behind it in two buffers
  // (WriteBehind): two of the handler's 256 KiB pieces per trip. Trips of
  // 256 KiB, one per piece, cost as much as writing without buffers;
  // 512 KiB and 1 MiB cost the same within the runs' spread, and the
  // smaller holds half. To be tuned on the device.
  static constexpr std::size_t kWriteChunk = 512 * 1024;

  // `budget` gives the buffers of read-ahead and write-behind.
  LocalFile(int fd, Metadata meta, bool writable, std::shared_ptr<MemoryBudget> budget);
  ~LocalFile() override;

  // Makes the file staged: its data goes to `temp_path`, which replaces
  // `final_path` on commit (keeping the replaced file's mode, owner and
  // dead properties) and is removed if the file goes without a commit.
  // `note` is its note on `root` (see sys::create_staged). A staged file
  // is written behind: a failed write is reported by a later one or by
  // commit().
  void stage(std::string temp_path, std::string final_path, std::string root, std::string note);
  // Holds the whole content instead of a descriptor.
  void hold(std::string content);

  Task<FsResult<std::size_t>> read(std::span<std::uint8_t> buf) override;
  Task<FsResult<void>> write(std::span<const std::uint8_t> data) override;
  Task<FsResult<void>> seek(std::uint64_t offset) override;
  Task<FsResult<Metadata>> metadata() override;
  Task<FsResult<void>> commit() override;

 private:
  struct Open;
  // Reads on the pool, with the page cache read on this thread.
  ReadAhead::Source read_source() const;

  // The descriptor, shared with the reads and writes under way on the
  // pool, which may end after this object: the last owner closes it.
  std::shared_ptr<Open> open_;
  Metadata meta_;
  bool writable_;
  std::shared_ptr<MemoryBudget> budget_;
  std::optional<std::string> content_;
  std::uint64_t pos_ = 0;
  std::unique_ptr<ReadAhead> reader_;
  std::unique_ptr<WriteBehind> writer_;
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
