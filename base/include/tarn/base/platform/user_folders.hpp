// The folders where a program keeps a user's settings and the state of its
// running processes, after each system's conventions.
#pragma once

#include "tarn/base/result.hpp"

#include <filesystem>
#include <optional>

namespace tarn::platform {

// The folder of the user's settings: Windows: the roaming application data
// folder, %APPDATA% (an absolute path) when the environment names it, else
// as the system knows it (FOLDERID_RoamingAppData). Elsewhere the XDG
// rules, which the caller applies to its environment, say it: nothing here.
std::optional<std::filesystem::path> user_settings_folder();

// The folder for files that say what the user's running programs do:
// Windows: the local application data folder, %LOCALAPPDATA% or
// FOLDERID_LocalAppData as above. Elsewhere nothing here
// ($XDG_RUNTIME_DIR, by the caller).
std::optional<std::filesystem::path> user_state_folder();

}  // namespace tarn::platform
