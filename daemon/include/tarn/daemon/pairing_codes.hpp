// What lets a computer that is not paired yet in: the pairing codes the
// companion app handed in, and the window that "generate-config" opens.
//
// Both are plain values without locks or clocks of their own: the paired
// computers store holds them under its lock and passes `now` in.
#pragma once

#include "tarn/tunnel/pairing_proof.hpp"

#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>
#include <span>

namespace tarn::daemon {

using PairingClock = std::chrono::steady_clock;

// How long a handed-in pairing code, and the window after
// "generate-config", stays usable. The computer that showed the QR code
// connects within seconds of the daemon's answer; the person carrying a
// configuration to the computer takes a minute or two. Beyond that a code
// read off a screen, or a window left open, is only a chance for somebody
// else.
inline constexpr std::chrono::minutes kPairingCodeLifetime{5};

// Pairing codes remembered at once; a new one pushes the oldest out. A
// person pairs one computer at a time, and a few codes scanned by mistake
// or given up on fit beside it; the bound keeps a control client that
// sends codes in a loop from growing the set, and each handshake of an
// unknown key from checking more than this many commitments.
inline constexpr std::size_t kMaxRememberedCodes = 16;

struct PairingLimits {
  PairingClock::duration lifetime = kPairingCodeLifetime;
  std::size_t max_codes = kMaxRememberedCodes;
};

// The pairing codes handed in, oldest first, each usable until its
// lifetime has passed and then only once.
class PairingCodes {
 public:
  explicit PairingCodes(PairingLimits limits) : limits_(limits) {}

  // Remembers `code`, pushing the oldest out when the set is full. A code
  // handed in again starts its lifetime anew.
  void remember(const tunnel::PairingCodeBytes& code, PairingClock::time_point now);
  // Whether a live code commits to `computer_key`; the first such code (the
  // oldest) is used up.
  bool take_match(std::span<const std::uint8_t> computer_key, PairingClock::time_point now);
  // The codes still live.
  std::size_t live(PairingClock::time_point now);

 private:
  void drop_expired(PairingClock::time_point now);

  struct Entry {
    tunnel::PairingCodeBytes code;
    PairingClock::time_point expires;
  };
  PairingLimits limits_;
  std::deque<Entry> codes_;
};

// The window in which the first unknown computer to finish a handshake is
// paired: opened by "generate-config", closed by that pairing or by time.
class PairingWindow {
 public:
  explicit PairingWindow(PairingClock::duration lifetime) : lifetime_(lifetime) {}

  // Opens the window, or keeps it open for another lifetime.
  void open(PairingClock::time_point now) { closes_ = now + lifetime_; }
  // Whether it is open; if so it closes, so that one computer gets in.
  bool take(PairingClock::time_point now);
  bool is_open(PairingClock::time_point now) const { return closes_ && now < *closes_; }

 private:
  PairingClock::duration lifetime_;
  std::optional<PairingClock::time_point> closes_;
};

}  // namespace tarn::daemon
