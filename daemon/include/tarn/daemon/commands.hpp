// The control commands: what the companion app can ask of the daemon over
// the control socket. Each yields the reply text or an error whose outermost
// message the server logs.
#pragma once

#include "tarn/base/result.hpp"
#include "tarn/base/runtime.hpp"
#include "tarn/daemon/paired_computers.hpp"
#include "tarn/daemon/paths.hpp"

#include <memory>
#include <string>
#include <vector>

namespace tarn::daemon {

struct CommandContext {
  DevicePaths paths;
  // Where pairing tasks run.
  Executor workers;
  // The port announced to computers: the connection server's.
  std::uint16_t port;
  // The computers the connection server lets in: pairing codes and
  // "generate-config" open their way in, "computers" and
  // "forget-computer" show and change the list.
  std::shared_ptr<PairedComputers> computers;
};

// The argument of "forget-computer" follows this (with its space).
inline constexpr std::string_view kForgetComputerPrefix = "forget-computer ";

// Picks the command by exact equality with the whole request text (and
// "forget-computer " by its prefix); any other text is a pairing code.
Task<Result<std::string>> run_command(const CommandContext& context, std::string request);

// The single commands, for tests and for the dispatcher.
// Runs load mounts; "ok", or "failed to reload mounts" without a cause (load
// mounts has logged it).
Task<Result<std::string>> reload_mounts_command(const CommandContext& context);
Task<Result<std::string>> regenerate_keys_command(const CommandContext& context);
Task<Result<std::string>> pubkey_command(const CommandContext& context);
Task<Result<std::string>> bundles_command(const CommandContext& context);
Task<Result<std::string>> icloud_bundles_command(const CommandContext& context);
// The configuration text; on success the pairing window opens too.
Task<Result<std::string>> generate_config_command(const CommandContext& context);
// The paired computers as a compact JSON array (the form of
// "computers.json"); "[]" while every computer is served. Fails with
// "failed to list computers" while the file is unreadable.
Task<Result<std::string>> computers_command(const CommandContext& context);
// Forgets the computer whose key or fingerprint is `which`, ends its
// tunnels and writes the list; "ok". Fails with "failed to forget
// computer" (the log line before it says why).
Task<Result<std::string>> forget_computer_command(const CommandContext& context,
                                                  std::string_view which);
// Decodes a pairing code, remembers its code for the computer that comes
// with it, and starts the pairing task; replies "ok" before any pairing
// traffic.
Task<Result<std::string>> pairing_code_command(const CommandContext& context,
                                               std::string_view request);

// A compact JSON array of strings ("[]" when empty). Fails with "failed to
// serialize json" for text that JSON cannot carry.
Result<std::string> json_string_array(const std::vector<std::string>& items);

}  // namespace tarn::daemon
