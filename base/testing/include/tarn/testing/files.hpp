// Whole small files, for tests that set up and look at what is on disk.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace tarn::testing {

// The bytes of `path`; empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);
// Makes `path` hold `content` and nothing else.
void write_file(const std::filesystem::path& path, std::string_view content);

}  // namespace tarn::testing
