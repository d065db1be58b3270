// The control socket: one NUL-terminated command per connection, one reply
// ended by closing, silence when the command fails. Connections are served
// one after another.
#pragma once

#include "tarn/base/result.hpp"
#include "tarn/base/runtime.hpp"

#include <filesystem>
#include <functional>
#include <string>

namespace tarn::daemon {

inline constexpr std::string_view kIpcTarget = "tarn_server::ipc";

// Longest request the server collects. The commands are words and a pairing
// code of a few hundred bytes; the bound keeps a client that never sends its
// NUL from growing the daemon's memory.
inline constexpr std::size_t kMaxRequest = 64 * 1024;

// Runs one command: the reply text or an error.
using CommandRunner = std::function<Task<Result<std::string>>(std::string request)>;

// Removes a stale socket file, binds `socket_path` and serves for ever. Fails
// with "failed to delete previous socket! is the server still running?" or
// "failed to bind to unix socket"; ends with success when accepting fails.
Task<Result<void>> unix_server(std::filesystem::path socket_path, CommandRunner run);

}  // namespace tarn::daemon
