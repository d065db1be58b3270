// What tarn does differently on each system, beyond what the platform
// layer hides: os_posix.cpp (Linux, macOS) and os_windows.cpp. The other
// pieces are declared where they belong: profile_dir_from_env
// (profile.hpp), system_services and gateway_state_dir (service.hpp).
#pragma once

#include "tarn/client/profile.hpp"

#include <string>

namespace tarn::client {

// The lines `tarn connect` shows under "Serving NAME at URL": how the file
// managers, mount tools and browsers people use here open `url`.
std::string connect_hints(const std::string& url, const Profile& profile);

}  // namespace tarn::client
