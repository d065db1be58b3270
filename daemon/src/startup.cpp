#include "tarn/daemon/startup.hpp"

#include "tarn/base/file.hpp"
#include "tarn/base/log.hpp"
#include "tarn/base/panic.hpp"
#include "tarn/base/platform/process.hpp"
#include "tarn/base/timer.hpp"
#include "tarn/daemon/commands.hpp"
#include "tarn/daemon/connection_server.hpp"
#include "tarn/daemon/control_socket.hpp"
#include "tarn/daemon/crash.hpp"
#include "tarn/daemon/jetsam.hpp"
#include "tarn/daemon/keypair_store.hpp"
#include "tarn/daemon/logger.hpp"
#include "tarn/daemon/mounts.hpp"
#include "tarn/daemon/paired_computers.hpp"
#include "tarn/daemon/router.hpp"

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <optional>

namespace tarn::daemon {

Task<void> give_back_free_memory(rt::Duration interval, std::size_t threshold) {
  std::optional<std::size_t> after_last;
  for (;;) {
    co_await rt::sleep_for(interval);
    auto free = platform::free_heap_bytes();
    if (!free || *free < threshold) continue;
    if (after_last) {
      std::size_t moved = *free > *after_last ? *free - *after_last : *after_last - *free;
      if (moved < threshold / 2) continue;
    }
    co_await rt::blocking([] { platform::release_free_memory(); });
    after_last = platform::free_heap_bytes();
  }
}

Task<Result<void>> run_daemon(DevicePaths paths, std::uint16_t port, rt::Workers workers,
                              DaemonLimits limits) {
  // 1. Logging; 2. crash log. The hook goes in first all the same: the log
  // writer starts at once on a worker and panics when it cannot open its
  // file, and that panic must reach the crash-log hook, not the default one
  // that writes to standard error.
  log_panics(paths.storage);
  TARN_CO_CHECK(setup_logging(paths.storage, workers.next()));
  // 3. Memory limit, after the hook so its failure is recorded.
  set_memory_limit();
  // 4. Storage directory. A failure here is not fatal by itself: the key
  // store tries again and panics if it cannot.
  auto made = co_await rt::blocking([&] { return ensure_directory(paths.storage); });
  if (!made) {
    TARN_ERROR("tarn_server", "failed to create config directory at {}: {}", paths.storage.string(),
               made.error().debug());
  }
  // 5. Keypair: loaded or made now, so every later user finds it ready.
  auto& keypair = keypair_store(paths.storage);
  // 6. The paired computers, before anything can connect or pair.
  auto computers = co_await rt::blocking([&] {
    return PAIRED_COMPUTERS.get_or_init(
        [&] { return PairedComputers::load(paths.computers_file(), limits.pairing); });
  });
  // 7. Control socket, served in the background for the rest of the
  // daemon's life. It listens before startup goes on, so that it is there
  // by the time the daemon says it is listening for connections: the
  // companion app may talk to the daemon as soon as it has started it.
  CommandContext commands{paths, workers.next(), port, computers};
  auto ipc = workers.next();
  auto control = co_await listen_control_socket(paths.control_socket, ipc);
  rt::spawn_logged(
      ipc,
      [](Result<ControlAcceptor> control, CommandContext commands,
         IpcLimits limits) -> Task<Result<void>> {
        if (!control) co_return std::move(control).error();
        co_return co_await serve_control_socket(
            std::move(*control),
            [commands](std::string request) { return run_command(commands, std::move(request)); },
            limits);
      }(std::move(control), commands, limits.ipc),
      "unix socket IPC errored");
  rt::spawn(workers.next(),
            give_back_free_memory(limits.memory_check_interval, limits.releasable_free_heap));
  // 8. Mount table. A failure is logged and leaves the table empty until a
  // "reload-mounts" succeeds.
  (void)co_await load_mounts(paths, DAV_MOUNTS, "tarn_server");
  // 9. Connection server.
  auto served = co_await run_server(port, workers, keypair, computers, request_router(paths),
                                    limits.server);
  co_return std::move(served).error().context("server errored");
}

int daemon_main(const DevicePaths& paths, std::uint16_t port) {
  std::signal(SIGPIPE, SIG_IGN);
  set_thread_name("main");
  // Before any thread allocates: one arena for the main thread and one for
  // each worker; the blocking threads share them. (Measured after 1,500
  // half-open connections closed: 2.0 MB above the idle footprint this way,
  // 3.3 MB with two arenas, 2.3 MB with glibc's default of sixteen.)
  platform::tune_allocator(static_cast<int>(rt::Runtime::default_workers()) + 1);
  DaemonLimits limits;
  limits.server.max_pending_handshakes = pending_handshakes_for(platform::raise_descriptor_limit());
  std::optional<rt::Runtime> runtime;
  try {
    runtime.emplace();
  } catch (...) {
    // No crash-log hook yet: the default hook reports on standard error.
    handle_escaped_exception(std::current_exception());
    return 101;
  }
  int status;
  try {
    auto result = runtime->block_on(run_daemon(paths, port, runtime->workers(), limits));
    std::fprintf(stderr, "Error: %s\n", result.error().report().c_str());
    status = 1;
  } catch (...) {
    handle_escaped_exception(std::current_exception());
    status = 101;
  }
  // Nothing is cleaned up on the way out: detached tasks still run on the
  // workers, so the process ends here without unwinding the runtime.
  std::fflush(stderr);
  ::_exit(status);
}

}  // namespace tarn::daemon
