#include "tarn/daemon/pairing_codes.hpp"

#include <algorithm>

namespace tarn::daemon {

void PairingCodes::drop_expired(PairingClock::time_point now) {
  std::erase_if(codes_, [now](const Entry& e) { return e.expires <= now; });
}

void PairingCodes::remember(const tunnel::PairingCodeBytes& code, PairingClock::time_point now) {
  drop_expired(now);
  std::erase_if(codes_, [&code](const Entry& e) { return e.code == code; });
  while (!codes_.empty() && codes_.size() >= limits_.max_codes) codes_.pop_front();
  if (limits_.max_codes == 0) return;
  codes_.push_back(Entry{code, now + limits_.lifetime});
}

bool PairingCodes::take_match(std::span<const std::uint8_t> computer_key,
                              PairingClock::time_point now) {
  drop_expired(now);
  auto match = std::find_if(codes_.begin(), codes_.end(), [computer_key](const Entry& e) {
    return tunnel::pairing_code_commits_to(e.code, computer_key);
  });
  if (match == codes_.end()) return false;
  codes_.erase(match);
  return true;
}

std::size_t PairingCodes::live(PairingClock::time_point now) {
  drop_expired(now);
  return codes_.size();
}

bool PairingWindow::take(PairingClock::time_point now) {
  if (!is_open(now)) return false;
  closes_.reset();
  return true;
}

}  // namespace tarn::daemon
