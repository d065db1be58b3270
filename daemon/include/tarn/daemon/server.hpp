// The connection server: listens on all IPv4 interfaces and gives every
// accepted connection a tunnel task and then a connection task.
#pragma once

#include "tarn/base/result.hpp"
#include "tarn/base/runtime.hpp"

#include <cstdint>

namespace tarn::daemon {

inline constexpr std::string_view kServerTarget = "tarn_server::server";

// Binds 0.0.0.0:`port` and accepts connections for ever. Returns only with
// an error: "failed to bind port" or "failed to build encryption".
Task<Result<void>> run_server(std::uint16_t port, Executor workers);

}  // namespace tarn::daemon
