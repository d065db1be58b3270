#include "tarn/testing/private_files.hpp"

#include <sys/stat.h>

#include <cstdio>

namespace tarn::testing {

std::string not_private_because(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return "cannot stat " + path.string();
  unsigned mode = st.st_mode & 07777;
  unsigned wanted = S_ISDIR(st.st_mode) ? 0700 : 0600;
  if (mode == wanted) return {};
  char text[64];
  std::snprintf(text, sizeof text, "mode %04o, not %04o", mode, wanted);
  return text;
}

}  // namespace tarn::testing
