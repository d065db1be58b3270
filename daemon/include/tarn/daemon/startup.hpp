// The daemon's main operation: the start-up sequence, ending in the
// connection server.
#pragma once

#include "tarn/base/result.hpp"
#include "tarn/base/runtime.hpp"
#include "tarn/daemon/connection_server.hpp"
#include "tarn/daemon/control_socket.hpp"
#include "tarn/daemon/pairing_codes.hpp"
#include "tarn/daemon/paths.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace tarn::daemon {

// How often the heap is looked at for free memory to give back, and how
// much free memory makes a release worth it. A burst of connections leaves
// MBs free inside the heap (1,500 half-open connections leave about 4 MB),
// which glibc keeps unless it happens to lie at the top of the main heap;
// a release takes a millisecond or two on a blocking thread.
inline constexpr std::chrono::seconds kMemoryCheckInterval{10};
inline constexpr std::size_t kReleasableFreeHeap = 1024 * 1024;

struct DaemonLimits {
  ServerLimits server;
  IpcLimits ipc;
  PairingLimits pairing;
  rt::Duration memory_check_interval = kMemoryCheckInterval;
  std::size_t releasable_free_heap = kReleasableFreeHeap;
};

// Runs the start-up steps in order (logging, crash log, memory limit,
// storage directory, keypair, paired computers, control socket, mount
// table) and then serves
// tunnel connections on `port` until the server fails. Returns only with an
// error: "failed to set up logger", or "server errored" over the server's
// failure. Panics end it too (exit status 101 at the entry point). Tasks are
// spawned on `workers`, spread over them; the operation itself runs on the
// caller's thread.
Task<Result<void>> run_daemon(DevicePaths paths, std::uint16_t port, rt::Workers workers,
                              DaemonLimits limits = {});

// Gives free heap memory back to the system whenever, at one of its looks
// every `interval`, at least `threshold` bytes lie free and that amount
// has moved by half the threshold since the last release (memory given
// back still counts as free, and a quiet heap needs no second release).
// Runs for ever.
Task<void> give_back_free_memory(rt::Duration interval, std::size_t threshold);

// The process entry point around run_daemon: ignores SIGPIPE, tunes the
// allocator, raises the descriptor limit as far as the system allows (and
// sizes the number of unfinished handshakes to it), builds the runtime,
// runs the main operation on the calling thread and turns its end into an
// exit status (1 after an error, reported on standard error; 101 after a
// panic). Never returns normally while the daemon serves.
int daemon_main(const DevicePaths& paths, std::uint16_t port);

}  // namespace tarn::daemon
