#include "tarn/base/platform/user_folders.hpp"

namespace tarn::platform {

// The XDG Base Directory rules read the environment; the caller applies
// them (and tests them with the values it chooses).
std::optional<std::filesystem::path> user_settings_folder() { return std::nullopt; }
std::optional<std::filesystem::path> user_state_folder() { return std::nullopt; }

}  // namespace tarn::platform
