// The places the server shares out: handshakes not yet done and tunnels
// served. Kept apart from the tasks that take them, so that their rules can
// be read (and tested) without a socket.
#include "tarn/daemon/connection_server.hpp"

#include <algorithm>

namespace tarn::daemon {

std::size_t pending_handshakes_for(std::uint64_t descriptor_limit) {
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(
      descriptor_limit / 4, kMinPendingHandshakes, kMaxPendingHandshakes));
}

std::shared_ptr<HandshakeSlots::Slot> HandshakeSlots::take(Executor strand,
                                                           std::function<void()> close,
                                                           std::string source) {
  auto slot = std::make_shared<Slot>();
  slot->strand = std::move(strand);
  slot->close = std::move(close);
  slot->source = std::move(source);
  std::lock_guard guard(mutex_);
  while (unproved_.size() + proved_.size() >= capacity_ && evict_locked()) {
  }
  count_unproved_locked(slot->source, +1);
  slot->listed = true;
  slot->position = unproved_.insert(unproved_.end(), slot);
  return slot;
}

void HandshakeSlots::prove(Slot& slot) {
  std::lock_guard guard(mutex_);
  if (!slot.listed || slot.proved) return;
  slot.proved = true;
  count_unproved_locked(slot.source, -1);
  proved_.splice(proved_.end(), unproved_, slot.position);
}

bool HandshakeSlots::give_back(Slot& slot) {
  slot.done = true;
  slot.close = nullptr;
  std::lock_guard guard(mutex_);
  if (slot.listed) {
    if (!slot.proved) count_unproved_locked(slot.source, -1);
    (slot.proved ? proved_ : unproved_).erase(slot.position);
    slot.listed = false;
  }
  return slot.evicted.load();
}

bool HandshakeSlots::evict_oldest() {
  std::lock_guard guard(mutex_);
  return evict_locked();
}

std::size_t HandshakeSlots::in_use() const {
  std::lock_guard guard(mutex_);
  return unproved_.size() + proved_.size();
}

void HandshakeSlots::count_unproved_locked(const std::string& source, int change) {
  if (change > 0) {
    ++unproved_by_source_[source];
    return;
  }
  auto it = unproved_by_source_.find(source);
  if (it != unproved_by_source_.end() && --it->second == 0) unproved_by_source_.erase(it);
}

bool HandshakeSlots::evict_locked() {
  if (unproved_.empty()) {
    if (proved_.empty()) return false;
    evict_locked(proved_.begin(), proved_);
    return true;
  }
  // The source holding the most unproved slots gives up its oldest. Both
  // walks are bounded by the capacity, and run only when it is reached.
  auto heaviest = unproved_by_source_.begin();
  for (auto it = unproved_by_source_.begin(); it != unproved_by_source_.end(); ++it) {
    if (it->second > heaviest->second) heaviest = it;
  }
  auto which = unproved_.begin();
  if (heaviest != unproved_by_source_.end()) {
    while (which != unproved_.end() && (*which)->source != heaviest->first) ++which;
    if (which == unproved_.end()) which = unproved_.begin();
  }
  evict_locked(which, unproved_);
  return true;
}

void HandshakeSlots::evict_locked(std::list<std::shared_ptr<Slot>>::iterator which,
                                  std::list<std::shared_ptr<Slot>>& from) {
  std::shared_ptr<Slot> oldest = std::move(*which);
  from.erase(which);
  if (!oldest->proved) count_unproved_locked(oldest->source, -1);
  oldest->listed = false;
  oldest->evicted = true;
  evictions_.fetch_add(1);
  auto strand = oldest->strand;
  asio::post(strand, [oldest = std::move(oldest)] {
    if (oldest->done || !oldest->close) return;
    auto close = std::move(oldest->close);
    close();
  });
}

std::shared_ptr<TunnelSlots::Slot> TunnelSlots::take(int fd, std::string computer,
                                                     Clock::time_point now) {
  auto slot = std::make_shared<Slot>();
  slot->fd = fd;
  slot->computer = std::move(computer);
  slot->established = now;
  std::lock_guard guard(mutex_);
  if (slots_.size() >= limits_.capacity) {
    auto victim = victim_locked(now);
    if (victim == slots_.end()) return nullptr;
    // Its socket is still open: a tunnel gives its slot back before it
    // closes the socket, and that takes this mutex. Shutting it down ends
    // the tunnel's reads and writes, and the tunnel ends on its own.
    ::shutdown((*victim)->fd, SHUT_RDWR);
    (*victim)->listed = false;
    if (--by_computer_[(*victim)->computer] == 0) by_computer_.erase((*victim)->computer);
    slots_.erase(victim);
    evictions_.fetch_add(1);
  }
  ++by_computer_[slot->computer];
  slot->listed = true;
  slot->position = slots_.insert(slots_.end(), slot);
  return slot;
}

TunnelSlots::Position TunnelSlots::victim_locked(Clock::time_point now) {
  // A computer over its share gives up its own first, whatever they do.
  const std::string* heaviest = nullptr;
  std::size_t most = limits_.per_computer;
  for (const auto& [computer, held] : by_computer_) {
    if (held > most) {
      most = held;
      heaviest = &computer;
    }
  }
  auto idle = [&](const Slot& s) {
    auto work = s.last_work.load(std::memory_order_relaxed);
    if (work == 0) return now - s.established >= limits_.first_request;
    return now - Clock::time_point(Clock::duration(work)) >= limits_.idle_evictable;
  };
  // Whether `a` goes before `b`: no work, or older work; then the
  // computer holding more; then the older tunnel.
  auto before = [&](const Slot& a, const Slot& b) {
    auto wa = a.last_work.load(std::memory_order_relaxed);
    auto wb = b.last_work.load(std::memory_order_relaxed);
    if (wa != wb) return wa < wb;
    auto ha = by_computer_.at(a.computer), hb = by_computer_.at(b.computer);
    if (ha != hb) return ha > hb;
    return a.established < b.established;
  };
  // Both walks are bounded by the capacity, and run only when it is reached.
  auto best = slots_.end();
  for (auto it = slots_.begin(); it != slots_.end(); ++it) {
    const Slot& s = **it;
    if (heaviest ? s.computer != *heaviest : !idle(s)) continue;
    if (best == slots_.end() || before(s, **best)) best = it;
  }
  return best;
}

void TunnelSlots::give_back(Slot& slot) {
  std::lock_guard guard(mutex_);
  if (!slot.listed) return;
  slots_.erase(slot.position);
  slot.listed = false;
  if (--by_computer_[slot.computer] == 0) by_computer_.erase(slot.computer);
}

std::size_t TunnelSlots::in_use() const {
  std::lock_guard guard(mutex_);
  return slots_.size();
}

std::size_t TunnelSlots::held_by(const std::string& computer) const {
  std::lock_guard guard(mutex_);
  auto it = by_computer_.find(computer);
  return it == by_computer_.end() ? 0 : it->second;
}

}  // namespace tarn::daemon
