#include "tarn/http2/stream_budget.hpp"

#include <algorithm>

namespace tarn::http2 {

StreamBudget::StreamBudget(std::size_t places, std::size_t per_connection, std::size_t reserved,
                           std::size_t extra_window, std::size_t per_computer)
    : StreamBudget(
          Limits{places, per_connection, reserved, extra_window, per_computer, kClaimHold}) {}

StreamBudget::StreamBudget(const Limits& limits)
    : places_(limits.places),
      per_connection_(limits.per_connection),
      reserved_(std::min(limits.reserved, limits.places)),
      extra_window_(limits.extra_window),
      per_computer_(limits.per_computer),
      claim_hold_(limits.claim_hold) {}

StreamBudget::~StreamBudget() = default;

StreamBudget* StreamBudget::process_wide() {
  // Never destroyed: connections may still give places back while the
  // process exits.
  static auto* budget = new StreamBudget(Limits{});
  return budget;
}

std::shared_ptr<StreamBudget::Share> StreamBudget::join(std::string computer,
                                                        std::function<void()> wake) {
  std::shared_ptr<Share> share(new Share(this));
  share->wake_ = std::move(wake);
  std::lock_guard guard(mutex_);
  if (!computer.empty()) {
    auto& c = computers_[computer];
    ++c.shares;
    share->computer_ = &c;  // elements of an unordered_map stay where they are
    share->computer_key_ = std::move(computer);
  }
  share->position_ = shares_.insert(shares_.end(), share.get());
  return share;
}

StreamBudget::Share::~Share() { budget_->leave(*this); }

void StreamBudget::leave(Share& share) {
  std::lock_guard guard(mutex_);
  shares_.erase(share.position_);
  if (share.computer_ && --share.computer_->shares == 0) computers_.erase(share.computer_key_);
}

std::size_t StreamBudget::computer_held_locked(const Share& s) const {
  return s.computer_ ? s.computer_->held : s.held_;
}

bool StreamBudget::live_claim_locked(const Share& s, Clock::time_point now) const {
  return s.claiming_ && now - s.claim_last_ < claim_hold_;
}

bool StreamBudget::could_take_locked(const Share& s) const {
  return s.held_ < per_connection_ && computer_held_locked(s) < per_computer_;
}

StreamBudget::Rank StreamBudget::rank_locked(const Share& s, Clock::time_point now) const {
  return {computer_held_locked(s), s.held_, live_claim_locked(s, now) ? s.claim_since_ : now};
}

void StreamBudget::claim_locked(Share& share, Clock::time_point now,
                                std::vector<std::function<void()>>& wake) {
  if (!live_claim_locked(share, now)) share.claim_since_ = now;
  share.claiming_ = true;
  share.claim_last_ = now;
  bool began = !claimed(now);
  auto until = (now + claim_hold_).time_since_epoch().count();
  if (until > claims_until_.load(std::memory_order_relaxed)) {
    claims_until_.store(until, std::memory_order_release);
  }
  if (!began) return;
  // Connections that hold places look for streams to give up; those that
  // hold none have nothing to give.
  for (Share* s : shares_) {
    if (s->held_ > 0 && s->wake_) wake.push_back(s->wake_);
  }
}

bool StreamBudget::try_take(Share& share, Clock::time_point now) {
  std::vector<std::function<void()>> wake;
  bool taken = [&] {
    std::lock_guard guard(mutex_);
    if (share.held_ >= per_connection_) return false;  // its own most: no claim
    if (computer_held_locked(share) >= per_computer_) {
      claim_locked(share, now, wake);
      return false;
    }
    std::size_t limit = share.held_ == 0 ? places_ : places_ - reserved_;
    std::size_t used = used_.load(std::memory_order_relaxed);
    if (used >= limit) {
      claim_locked(share, now, wake);
      return false;
    }
    if (claimed(now)) {
      // Free places go to standing claims that rank before this one first:
      // the process's to any such claim, its computer's to the claims of
      // its computer (which its computer's share may be what holds back).
      std::size_t free = limit - used, ahead = 0;
      std::size_t computer_free = per_computer_ - computer_held_locked(share), computer_ahead = 0;
      Rank rank = rank_locked(share, now);
      for (const Share* s : shares_) {
        if (s == &share || !live_claim_locked(*s, now) || s->held_ >= per_connection_ ||
            !(rank_locked(*s, now) < rank)) {
          continue;
        }
        if (share.computer_ && s->computer_ == share.computer_) ++computer_ahead;
        if (computer_held_locked(*s) < per_computer_) ++ahead;
      }
      if (ahead >= free || (computer_ahead > 0 && computer_ahead >= computer_free)) {
        claim_locked(share, now, wake);
        return false;
      }
    }
    used_.store(used + 1, std::memory_order_release);
    ++share.held_;
    if (share.computer_) ++share.computer_->held;
    share.held_mirror_.store(share.held_, std::memory_order_relaxed);
    share.claiming_ = false;
    return true;
  }();
  for (auto& w : wake) w();
  return taken;
}

void StreamBudget::give_back(Share& share) {
  std::lock_guard guard(mutex_);
  --share.held_;
  if (share.computer_) --share.computer_->held;
  share.held_mirror_.store(share.held_, std::memory_order_relaxed);
  used_.fetch_sub(1, std::memory_order_acq_rel);
}

bool StreamBudget::wanted(const Share& share, Clock::time_point now) const {
  if (!claimed(now)) return false;
  std::lock_guard guard(mutex_);
  for (const Share* s : shares_) {
    if (!live_claim_locked(*s, now) || s->held_ >= per_connection_) continue;
    // A claim held back by the process's places wants any place; one held
    // back by its computer's share, only a place of that computer.
    bool same_computer = s == &share || (s->computer_ && s->computer_ == share.computer_);
    if (same_computer || computer_held_locked(*s) < per_computer_) return true;
  }
  return false;
}

std::size_t StreamBudget::held_by(const std::string& computer) const {
  std::lock_guard guard(mutex_);
  auto it = computers_.find(computer);
  return it == computers_.end() ? 0 : it->second.held;
}

}  // namespace tarn::http2
