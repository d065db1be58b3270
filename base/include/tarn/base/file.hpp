// Blocking whole-file helpers for the few small files the programs keep
// (key file, mount list, metadata lists). Call them on the blocking pool.
#pragma once

#include "tarn/base/result.hpp"

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace tarn {

// What read_file takes unless told otherwise: a bound on the memory one
// read may take, far above what the small files it is for ever hold
// (tarn.key is about 100 bytes), so that one put there by somebody else
// cannot make the program read without end.
inline constexpr std::size_t kSmallFileLimit = std::size_t(16) << 20;

// A path from UTF-8 text (a name the person typed, a profile's name). The
// plain std::string constructor reads the text in the system's narrow
// encoding, which on Windows is not UTF-8; `path.string()` gives UTF-8
// back everywhere.
inline std::filesystem::path utf8_path(std::string_view text) {
  return std::filesystem::path(
      std::u8string(reinterpret_cast<const char8_t*>(text.data()), text.size()));
}

// Reads the whole file. A file longer than `limit` bytes is refused with a
// FileTooLarge error.
Result<std::string> read_file(const std::filesystem::path& path,
                              std::size_t limit = kSmallFileLimit);

// Makes the folder `dir` and the missing folders above it; nothing when it
// is a folder already. Fails when something else is in the way.
Result<void> ensure_directory(const std::filesystem::path& dir);

// Puts `content` at `path` with exactly the permission bits `mode`, whatever
// the creation mask: written to replacing_temp_path(path), synchronised to
// disk and renamed over `path`, so a reader finds either the old file whole
// or the new one, a failure leaves the old one (and no temporary behind),
// and a symbolic link at `path` is replaced, never written through. The
// rename is then synchronised too; a failure of that last step is not
// reported, since the new file is in place.
Result<void> replace_file(const std::filesystem::path& path, std::string_view content, mode_t mode);
// `path` with ".new" after it.
std::filesystem::path replacing_temp_path(const std::filesystem::path& path);

}  // namespace tarn
