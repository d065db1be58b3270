// The user's folders: %APPDATA% and %LOCALAPPDATA% (_wgetenv), else
// SHGetKnownFolderPath with FOLDERID_RoamingAppData and
// FOLDERID_LocalAppData (<shlobj.h>), CoTaskMemFree.
#include "tarn/base/platform/user_folders.hpp"

#include <windows.h>

#include <knownfolders.h>
#include <shlobj.h>

#include <cstdlib>

namespace tarn::platform {

namespace {
std::optional<std::filesystem::path> known_folder(const wchar_t* variable, REFKNOWNFOLDERID id) {
  // The environment says it for the session (and lets a test or a
  // portable setup point elsewhere); the system's record is the fallback.
  if (const wchar_t* named = ::_wgetenv(variable); named != nullptr && *named != L'\0') {
    std::filesystem::path p(named);
    if (p.is_absolute()) return p;
  }
  PWSTR path = nullptr;
  HRESULT hr = ::SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &path);
  std::optional<std::filesystem::path> out;
  if (SUCCEEDED(hr) && path != nullptr && *path != L'\0') out = std::filesystem::path(path);
  ::CoTaskMemFree(path);
  return out;
}
}  // namespace

std::optional<std::filesystem::path> user_settings_folder() {
  return known_folder(L"APPDATA", FOLDERID_RoamingAppData);
}
std::optional<std::filesystem::path> user_state_folder() {
  return known_folder(L"LOCALAPPDATA", FOLDERID_LocalAppData);
}

}  // namespace tarn::platform
