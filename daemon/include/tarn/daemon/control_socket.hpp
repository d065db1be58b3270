// The control socket: one NUL-terminated command per connection, one reply
// ended by closing, silence when the command fails. Connections are served
// one after another.
#pragma once

#include "tarn/base/result.hpp"
#include "tarn/base/runtime.hpp"
#include "tarn/base/timer.hpp"

#include <boost/asio/local/stream_protocol.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

namespace tarn::daemon {

inline constexpr std::string_view kIpcTarget = "tarn_server::ipc";

// Longest request the server collects. The commands are words and a pairing
// code of a few hundred bytes; the bound keeps a client that never sends its
// NUL from growing the daemon's memory.
inline constexpr std::size_t kMaxRequest = 64 * 1024;

// How long a client may take to deliver its whole request, counted from
// accept, and to take the whole reply. Clients are served one at a time,
// so these bound how long one client that stalls holds up the others; the
// companion app sends a word and reads a few kB at once.
inline constexpr std::chrono::seconds kIpcRequestDeadline{5};
inline constexpr std::chrono::seconds kIpcReplyDeadline{5};

// The pauses after a failed accept (out of descriptors, say): the first,
// doubled up to the longest. The client waits in the backlog meanwhile.
inline constexpr std::chrono::milliseconds kIpcAcceptPauseFirst{50};
inline constexpr std::chrono::milliseconds kIpcAcceptPauseMost{1000};

struct IpcLimits {
  rt::Duration request_deadline = kIpcRequestDeadline;
  rt::Duration reply_deadline = kIpcReplyDeadline;
  rt::Duration accept_pause_first = kIpcAcceptPauseFirst;
  rt::Duration accept_pause_most = kIpcAcceptPauseMost;
};

// Runs one command: the reply text or an error.
using CommandRunner = std::function<Task<Result<std::string>>(std::string request)>;

// The control socket's listening end; its executor is a strand of its own,
// on which it is served.
using ControlAcceptor = asio::local::stream_protocol::acceptor;

// Removes a stale socket file and binds `socket_path` on a strand of `ex`,
// listening: clients may connect from then on and wait in the backlog until
// it is served. Fails with "failed to delete previous socket! is the server
// still running?" or "failed to bind to unix socket".
Task<Result<ControlAcceptor>> listen_control_socket(std::filesystem::path socket_path, Executor ex);

// Serves `acceptor` for ever; fails only when the listening socket itself
// fails ("failed to accept a connection"). A client that does not deliver
// its request in time is closed ("processing IPC reply errored: request
// timed out"); one that does not take its reply in time too ("IPC response
// errored: timed out"). An accept that fails for want of descriptors or
// buffers, or because the client went away, is tried again after a pause;
// a run of such failures is logged once.
Task<Result<void>> serve_control_socket(ControlAcceptor acceptor, CommandRunner run,
                                        IpcLimits limits = {});

// listen_control_socket on the caller's executor, then serve_control_socket.
Task<Result<void>> unix_server(std::filesystem::path socket_path, CommandRunner run,
                               IpcLimits limits = {});

}  // namespace tarn::daemon
