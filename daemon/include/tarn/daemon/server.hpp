// The connection server: listens on all IPv4 interfaces and gives every
// accepted connection a tunnel task (opening and Noise handshake) and then a
// connection task (HTTP/2 over the encrypted stream).
#pragma once

#include "tarn/base/http.hpp"
#include "tarn/base/result.hpp"
#include "tarn/base/runtime.hpp"
#include "tarn/base/rwlock.hpp"
#include "tarn/tunnel/noise/keys.hpp"

#include <cstdint>
#include <memory>

namespace tarn::daemon {

inline constexpr std::string_view kServerTarget = "tarn_server::server";

// Binds 0.0.0.0:`port` and accepts connections for ever; every request of
// every connection goes to `handler`. Returns only with an error: "failed
// to bind port", or "failed to build encryption" when the responder cannot
// be built from the keypair (which ends the daemon).
Task<Result<void>> run_server(std::uint16_t port, Executor workers,
                              RwLock<tunnel::noise::Keypair>& keypair,
                              std::shared_ptr<http::Handler> handler);

}  // namespace tarn::daemon
