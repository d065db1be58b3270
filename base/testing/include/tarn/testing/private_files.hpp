// Whether a file or folder is the user's alone, as the system keeps it:
// mode 0600 or 0700 on POSIX systems; on Windows an access list in force
// that allows the user and nobody else but SYSTEM and the Administrators.
#pragma once

#include <filesystem>
#include <string>

namespace tarn::testing {

// Empty when `path` is the user's alone; otherwise what makes it not (for
// the test's message).
std::string not_private_because(const std::filesystem::path& path);

}  // namespace tarn::testing
