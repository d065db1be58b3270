// The few file operations whose safe form differs between systems: folders
// and files only the user can read, replacing a file whole, renaming
// without replacing, and a lock that tells whether a process still holds a
// file.
#pragma once

#include "tarn/base/result.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tarn::platform {

// Who may read a file or folder that is made here.
enum class Access {
  // The user alone: mode 0700/0600; on Windows a protected ACL that grants
  // the user (and SYSTEM and Administrators, which can read anything
  // anyway) full control and nobody else anything.
  Owner,
  // Everyone may read, the user write: mode 0644 (files the service manager
  // reads); on Windows the folder's inherited permissions.
  Readable,
};

// Opens `path` for reading, as a C runtime descriptor (closed with
// UniqueFd); -1 with errno set when it cannot be opened.
int open_for_reading(const std::filesystem::path& path);

// Makes the folder `dir` readable by the user alone, and the missing
// folders above it (those with the system's defaults). A folder that exists
// already is left as it is.
Result<void> make_private_directory(const std::filesystem::path& dir);

// Writes `bytes` to `path` through a temporary file beside it, flushed to
// the disk and then moved over `path` in one step (rename; MoveFileExW
// with MOVEFILE_REPLACE_EXISTING and MOVEFILE_WRITE_THROUGH), so a reader
// sees the old file or the new one, never a part.
Result<void> replace_file(const std::filesystem::path& path, std::string_view bytes, Access access);

// The bytes of a file that must be the user's alone (a private key), up to
// `limit`: NotFound when it is missing; InvalidData "it is not a plain
// file" for a folder, a FIFO or a device (opened without waiting for a
// writer); PermissionDenied, saying why ("its mode is 0644"; on Windows
// "it allows S-1-1-0"), when others may read or change it; FileTooLarge
// beyond `limit`.
Result<std::string> read_private_file(const std::filesystem::path& path, std::size_t limit);

// Puts `bytes` at `path`, readable by the user alone, unless a file is
// there already (false then, the file left as it is): written beside it,
// flushed to the disk and moved into place without replacing (link;
// MoveFileExW without MOVEFILE_REPLACE_EXISTING), so that of two processes
// making it at once one wins whole and the other learns so.
Result<bool> create_private_file(const std::filesystem::path& path, std::string_view bytes);

// Renames `from` to `to` unless `to` exists (AlreadyExists then): two
// entries never end up under one name.
Result<void> rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// What tells one version of a file from the next: its modification time,
// size and identity (inode; Windows' file index), so that a file replaced
// by another of the same size and time is still seen as changed.
struct FileStamp {
  std::int64_t modified_ns = 0;
  std::uint64_t size = 0;
  std::uint64_t id = 0;
  bool operator==(const FileStamp&) const = default;
};
std::optional<FileStamp> file_stamp(const std::filesystem::path& path);

// A file held for as long as the object lives, which other processes can
// read and can tell is held (flock; LockFileEx on a range past any content,
// since Windows' locks keep others from reading what they cover). The file
// is removed when the holder lets go; one left by a process that was
// killed is not held.
class HeldFile {
 public:
  // Opens (or makes, readable by the user alone) `path` and takes it;
  // nothing when another process holds it.
  static Result<std::optional<HeldFile>> take(const std::filesystem::path& path);
  HeldFile(HeldFile&&) noexcept;
  HeldFile& operator=(HeldFile&&) noexcept;
  ~HeldFile();

  // Replaces what the file holds (in place: a reader that comes in between
  // may read a part, and reads it whole the next time).
  void rewrite(std::string_view text);

  struct State;

 private:
  explicit HeldFile(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Up to `limit` bytes of the file at `path` when some process holds it;
// nothing when it is missing or nobody holds it (stale).
std::optional<std::string> read_held_file(const std::filesystem::path& path, std::size_t limit);

}  // namespace tarn::platform
