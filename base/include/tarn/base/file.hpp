// Blocking whole-file helpers for the few small files the programs keep
// (key file, mount list, metadata lists). Call them on the blocking pool.
#pragma once

#include "tarn/base/result.hpp"

#include <cstddef>
#include <filesystem>
#include <string>

namespace tarn {

// Reads the whole file. A file longer than `limit` bytes is refused with a
// FileTooLarge error.
Result<std::string> read_file(const std::filesystem::path& path,
                              std::size_t limit = std::size_t(16) << 20);

// Makes the folder `dir` and the missing folders above it; nothing when it
// is a folder already. Fails when something else is in the way.
Result<void> ensure_directory(const std::filesystem::path& dir);

}  // namespace tarn
