// The daemon's main operation: the start-up sequence, ending in the
// connection server.
#pragma once

#include "tarn/base/result.hpp"
#include "tarn/base/runtime.hpp"
#include "tarn/daemon/paths.hpp"

#include <cstdint>

namespace tarn::daemon {

// Runs the start-up steps in order (logging, crash log, memory limit,
// storage directory, keypair, control socket, mount table) and then serves
// tunnel connections on `port` until the server fails. Returns only with an
// error: "failed to set up logger", or "server errored" over the server's
// failure. Panics end it too (exit status 101 at the entry point). Tasks are
// spawned on `workers`; the operation itself runs on the caller's thread.
Task<Result<void>> run_daemon(DevicePaths paths, std::uint16_t port, Executor workers);

// The process entry point around run_daemon: ignores SIGPIPE, builds the
// runtime, runs the main operation on the calling thread and turns its end
// into an exit status (1 after an error, reported on standard error; 101
// after a panic). Never returns normally while the daemon serves.
int daemon_main(const DevicePaths& paths, std::uint16_t port);

}  // namespace tarn::daemon
