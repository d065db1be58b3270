// The computers the daemon serves: `PAIRED_COMPUTERS` in memory,
// "computers.json" on disk (its format is config/paired_computers.hpp).
//
// After a handshake the connection server asks `admit` about the
// initiator's static key. A listed key is served. An unknown key is paired
// when a live pairing code commits to it, or else when the window that
// "generate-config" opened is still open (it then closes); otherwise it is
// refused. Without any file (a fresh install, or an update from a version
// that kept no list) the door is open: every computer is served, as before,
// until the first pairing writes the file. A file that cannot be read or
// understood admits no listed key, so that a broken list never lets
// strangers in; a pairing replaces it (the old text is kept beside it as
// "computers.json.broken").
//
// Every tunnel let in is registered under its key while it lives, so that
// forgetting a computer ends its tunnels at once, and the first pairing
// ends those the open door let in.
#pragma once

#include "tarn/base/once.hpp"
#include "tarn/base/result.hpp"
#include "tarn/config/paired_computers.hpp"
#include "tarn/daemon/pairing_codes.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarn::daemon {

inline constexpr std::string_view kComputersTarget = "tarn_server::computers";

// Computers listed at once, at most. A household pairs a handful; the bound
// keeps the file (about 200 bytes a computer) far below what is read of it
// and each look-up short.
inline constexpr std::size_t kMaxPairedComputers = 256;
// The longest "computers.json" read; a longer one counts as unreadable.
inline constexpr std::size_t kMaxComputersFile = 256 * 1024;

class PairedComputers : public std::enable_shared_from_this<PairedComputers> {
 public:
  enum class State {
    // No file: everybody is served.
    OpenDoor,
    // The file's list (which may be empty: nobody).
    Listed,
    // A file that could not be read or understood: nobody but a new
    // pairing.
    Unreadable,
  };

  // Reads `file` (blocking) and logs once what it found: the number of
  // computers, that the door is open, or why the file is unusable.
  static std::shared_ptr<PairedComputers> load(std::filesystem::path file,
                                               PairingLimits limits = {});

  // A tunnel that was let in, listed under its computer's key while this
  // lives. Forgetting the computer shuts its socket down (the tunnel then
  // ends on its own), so this must go before the socket is closed.
  class Tunnel {
   public:
    Tunnel() = default;
    Tunnel(Tunnel&& other) noexcept;
    Tunnel& operator=(Tunnel&& other) noexcept;
    ~Tunnel();

   private:
    friend class PairedComputers;
    Tunnel(std::shared_ptr<PairedComputers> store, std::uint64_t id)
        : store_(std::move(store)), id_(id) {}
    std::shared_ptr<PairedComputers> store_;
    std::uint64_t id_ = 0;
  };

  struct Admission {
    enum class Verdict { Listed, OpenDoor, Paired, Refused };
    Verdict verdict = Verdict::Refused;
    // How it was paired, for Paired.
    config::PairingKind how = config::PairingKind::Qr;
    // For Paired and Refused, for the log.
    std::string fingerprint;
    // Unless refused.
    Tunnel tunnel;
    bool served() const { return verdict != Verdict::Refused; }
  };

  // Decides about the tunnel on socket `fd` whose handshake has just
  // finished with initiator key `key`, from `address`; a tunnel let in is
  // registered at once. A pairing changes the list in memory only: call
  // save() next.
  Admission admit(std::span<const std::uint8_t> key, std::string_view address, int fd,
                  PairingClock::time_point now);

  // A pairing code handed in over the control socket.
  void remember_code(const tunnel::PairingCodeBytes& code, PairingClock::time_point now);
  // "generate-config" was answered.
  void open_window(PairingClock::time_point now);

  // Writes the list if it changed since the last write (blocking, atomic,
  // mode 0600). Fails with "failed to save computers.json".
  Result<void> save();

  // The list; fails when the file was unreadable and nobody has been paired
  // since.
  Result<std::vector<config::PairedComputer>> computers() const;
  // Takes the computer whose key (`Base64`) or fingerprint is `which` off
  // the list and shuts its tunnels down; call save() next. Fails when no
  // listed computer matches, or the list is unreadable.
  Result<config::PairedComputer> forget(std::string_view which);

  State state() const;
  // Tunnels registered now.
  std::size_t tunnels() const;

  PairedComputers(std::filesystem::path file, State state, std::vector<config::PairedComputer> list,
                  PairingLimits limits);

 private:
  struct Registered {
    std::uint64_t id;
    std::vector<std::uint8_t> key;
    int fd;
  };

  bool listed_locked(std::span<const std::uint8_t> key) const;
  void unregister(std::uint64_t id);
  // Shuts down the registered tunnels for which `end` holds.
  template <class F>
  std::size_t end_tunnels_locked(F end);

  const std::filesystem::path file_;
  mutable std::mutex mutex_;
  State state_;
  std::vector<config::PairedComputer> list_;
  PairingCodes codes_;
  PairingWindow window_;
  std::vector<Registered> registered_;
  std::uint64_t next_id_ = 1;
  // Changes of the list, and the one the file holds.
  std::uint64_t generation_ = 0;
  std::uint64_t saved_generation_ = 0;
  // Set when a pairing replaced an unreadable file, until it is set aside.
  bool set_aside_unreadable_ = false;
  // Held by save() alone, so writes go out one after another, each with
  // the list as it was when it started.
  std::mutex save_mutex_;
};

// Loaded once by start-up; the connection server and the control commands
// are handed it.
inline OnceCell<std::shared_ptr<PairedComputers>> PAIRED_COMPUTERS;

}  // namespace tarn::daemon
