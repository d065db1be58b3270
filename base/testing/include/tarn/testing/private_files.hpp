// Whether a file or folder is the user's alone, as the system keeps it:
// mode 0600 or 0700 on POSIX systems; on Windows a protected access list
// that allows only the user, SYSTEM and the Administrators.
#pragma once

#include <filesystem>
#include <string>

namespace tarn::testing {

// Empty when `path` is the user's alone; otherwise what makes it not (for
// the test's message).
std::string not_private_because(const std::filesystem::path& path);

}  // namespace tarn::testing
