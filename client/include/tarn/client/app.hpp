// The `tarn` program: each command as a function from its arguments to an
// exit status, so that main() only hands over argv.
//
// Exit statuses: 0 success, 1 failure, 2 usage error, 130 stopped by
// Ctrl-C (SIGINT), 143 stopped by SIGTERM. `tarn connect` runs until it is
// stopped, so it ends with 130 or 143 when all went well.
#pragma once

#include "tarn/client/cli.hpp"
#include "tarn/client/console.hpp"
#include "tarn/client/profile.hpp"

#include <span>
#include <string>

namespace tarn::client {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitInterrupted = 130;
inline constexpr int kExitTerminated = 143;

// Parses `args` (without the program name) and runs the command.
int run_tarn(std::span<const std::string> args);

int run_pair(const PairCommand& command, Console& console, const ProfileStore& store);
int run_import(const ImportCommand& command, Console& console, const ProfileStore& store);
int run_list(const ListCommand& command, Console& console, const ProfileStore& store);
int run_forget(const ForgetCommand& command, Console& console, const ProfileStore& store);
int run_connect(const ConnectCommand& command, Console& console, const ProfileStore& store);
int run_rename(const RenameCommand& command, Console& console, const ProfileStore& store);
int run_service(const ServiceCommand& command, Console& console, const ProfileStore& store);
int run_status(const StatusCommand& command, Console& console, const ProfileStore& store);
int run_ls(const LsCommand& command, Console& console, const ProfileStore& store);
int run_pull(const PullCommand& command, Console& console, const ProfileStore& store);
int run_push(const PushCommand& command, Console& console, const ProfileStore& store);
int run_photos(const PhotosCommand& command, Console& console, const ProfileStore& store);
// The completion script; the profile names come from the store when the
// shell asks ("tarn completion names").
int run_completion(const CompletionCommand& command, Console& console);

// A device that pairing or an import brought: saved under `name`, or (when
// none is given) under the name its host name gives, name-2 and so on when
// another device (another key) has that one already, which is said. A
// device saved before keeps its gateway port; a new one gets the next free
// one.
struct SavedDevice {
  Profile profile;
  bool replaced = false;  // a profile of this name was there
};
Result<SavedDevice> save_device(config::ConnectionConfig connection,
                                const std::optional<std::string>& name, Console& console,
                                const ProfileStore& store);

// Loads the named profile, or the only one; on failure prints why (with
// the names there are) and returns nothing.
std::optional<Profile> choose_profile(const std::optional<std::string>& name, Console& console,
                                      const ProfileStore& store);

// The advice that goes with a failed tunnel: what the code beside the
// error's outermost text (a tunnel::TunnelErrc) means for `profile` and
// what to do about it. Empty for errors that are not the tunnel's.
std::string tunnel_error_hint(const Error& error, const Profile& profile, bool usb = false);
// The same for the code alone.
std::string tunnel_hint(std::error_code failure, const Profile& profile, bool usb = false);
// How to pair this computer with a device that does not accept it.
std::string not_paired_hint(const Profile& profile);
// A headline for a failed tunnel in front of its causes: "cannot reach
// NAME at ADDRESS", "NAME at ADDRESS refused the tunnel", "this computer is
// not paired with NAME at ADDRESS: ...", ...; the code stays beside it.
// `usb`: the device was to be reached over its cable, not at its address.
Error explain_tunnel_error(Error error, const Profile& profile, bool usb = false);

}  // namespace tarn::client
