#include "tarn/daemon/paired_computers.hpp"

#include "tarn/base/file.hpp"
#include "tarn/base/log.hpp"
#include "tarn/tunnel/noise/params.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <set>

namespace tarn::daemon {

namespace fs = std::filesystem;
using config::PairedComputer;

namespace {

std::string file_name(const fs::path& file) { return file.filename().string(); }

// The list's own rules, beyond its syntax.
Result<void> check_list(const std::vector<PairedComputer>& list) {
  if (list.size() > kMaxPairedComputers) {
    return Error::msg(fmt::format("{} computers, more than the {} kept", list.size(),
                                  kMaxPairedComputers),
                      ErrorKind::InvalidData);
  }
  std::set<std::vector<std::uint8_t>> keys;
  for (std::size_t i = 0; i < list.size(); ++i) {
    const auto& c = list[i];
    auto refuse = [i](std::string why) {
      return Error::msg(fmt::format("computer {}: {}", i + 1, why), ErrorKind::InvalidData);
    };
    if (c.key.size() != tunnel::noise::DHLEN) {
      return refuse(fmt::format("a key of {} bytes, not {}", c.key.size(), tunnel::noise::DHLEN));
    }
    if (c.fingerprint != tunnel::key_fingerprint(c.key)) {
      return refuse("its fingerprint is not its key's");
    }
    if (!keys.insert(c.key).second) return refuse("its key is listed twice");
  }
  return {};
}

// Now, in UTC, as RFC 3339 with whole seconds.
std::string utc_now_text() {
  auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  return fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", utc);
}

}  // namespace

PairedComputers::PairedComputers(fs::path file, State state, std::vector<PairedComputer> list,
                                 PairingLimits limits)
    : file_(std::move(file)),
      state_(state),
      list_(std::move(list)),
      codes_(limits),
      window_(limits.lifetime) {}

std::shared_ptr<PairedComputers> PairedComputers::load(fs::path file, PairingLimits limits) {
  // What a save cut short by the end of the process left beside the list.
  ::unlink(replacing_temp_path(file).c_str());
  auto make = [&](State state, std::vector<PairedComputer> list) {
    return std::make_shared<PairedComputers>(std::move(file), state, std::move(list), limits);
  };
  auto text = read_file(file, kMaxComputersFile);
  if (!text && text.error().kind() == ErrorKind::NotFound) {
    TARN_WARN(kComputersTarget,
              "no computer is paired yet: every computer is served until the first pairing");
    return make(State::OpenDoor, {});
  }
  auto list = [&]() -> Result<std::vector<PairedComputer>> {
    if (!text) return std::move(text).error();
    TARN_TRY(auto parsed, config::parse_paired_computers(*text));
    TARN_CHECK(check_list(parsed));
    return parsed;
  }();
  if (!list) {
    TARN_ERROR(kComputersTarget,
               "failed to read {}, so no computer is served until one is paired again: {}",
               file_name(file), list.error().to_string());
    return make(State::Unreadable, {});
  }
  TARN_INFO(kComputersTarget, "{} paired computers in {}", list->size(), file_name(file));
  return make(State::Listed, std::move(list).value());
}

PairedComputers::Tunnel::Tunnel(Tunnel&& other) noexcept
    : store_(std::move(other.store_)), id_(std::exchange(other.id_, 0)) {}

PairedComputers::Tunnel& PairedComputers::Tunnel::operator=(Tunnel&& other) noexcept {
  if (this != &other) {
    if (store_) store_->unregister(id_);
    store_ = std::move(other.store_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

PairedComputers::Tunnel::~Tunnel() {
  if (store_) store_->unregister(id_);
}

void PairedComputers::unregister(std::uint64_t id) {
  std::lock_guard guard(mutex_);
  std::erase_if(registered_, [id](const Registered& r) { return r.id == id; });
}

bool PairedComputers::listed_locked(std::span<const std::uint8_t> key) const {
  return std::any_of(list_.begin(), list_.end(), [key](const PairedComputer& c) {
    return std::equal(c.key.begin(), c.key.end(), key.begin(), key.end());
  });
}

template <class F>
std::size_t PairedComputers::end_tunnels_locked(F end) {
  std::size_t ended = 0;
  for (auto it = registered_.begin(); it != registered_.end();) {
    if (!end(*it)) {
      ++it;
      continue;
    }
    // Its socket is still open: a tunnel unregisters before it closes the
    // socket, and that takes this mutex. Shutting it down ends the
    // tunnel's reads and writes, and the tunnel ends on its own.
    ::shutdown(it->fd, SHUT_RDWR);
    it = registered_.erase(it);
    ++ended;
  }
  return ended;
}

PairedComputers::Admission PairedComputers::admit(std::span<const std::uint8_t> key,
                                                  std::string_view address, int fd,
                                                  PairingClock::time_point now) {
  Admission admission;
  std::lock_guard guard(mutex_);
  if (listed_locked(key)) {
    admission.verdict = Admission::Verdict::Listed;
  } else if (list_.size() < kMaxPairedComputers && codes_.take_match(key, now)) {
    admission.verdict = Admission::Verdict::Paired;
    admission.how = config::PairingKind::Qr;
  } else if (list_.size() < kMaxPairedComputers && window_.take(now)) {
    admission.verdict = Admission::Verdict::Paired;
    admission.how = config::PairingKind::Config;
  } else if (state_ == State::OpenDoor) {
    admission.verdict = Admission::Verdict::OpenDoor;
  }
  if (admission.verdict == Admission::Verdict::Paired ||
      admission.verdict == Admission::Verdict::Refused) {
    admission.fingerprint = tunnel::key_fingerprint(key);
  }
  if (admission.verdict == Admission::Verdict::Paired) {
    list_.push_back(PairedComputer{std::vector<std::uint8_t>(key.begin(), key.end()),
                                   admission.fingerprint, admission.how, utc_now_text(),
                                   std::string(address)});
    ++generation_;
    if (state_ == State::Unreadable) set_aside_unreadable_ = true;
    if (state_ != State::Listed) {
      state_ = State::Listed;
      // The door closes for those it let in too.
      auto ended = end_tunnels_locked(
          [this](const Registered& r) { return !listed_locked(r.key); });
      TARN_INFO(kComputersTarget,
                "a computer is paired: from now on only paired computers are served{}",
                ended > 0 ? fmt::format(" ({} other tunnels ended)", ended) : std::string());
    }
  }
  if (admission.served()) {
    auto id = next_id_++;
    registered_.push_back(Registered{id, std::vector<std::uint8_t>(key.begin(), key.end()), fd});
    admission.tunnel = Tunnel(shared_from_this(), id);
  }
  return admission;
}

void PairedComputers::remember_code(const tunnel::PairingCodeBytes& code,
                                    PairingClock::time_point now) {
  std::lock_guard guard(mutex_);
  codes_.remember(code, now);
}

void PairedComputers::open_window(PairingClock::time_point now) {
  std::lock_guard guard(mutex_);
  window_.open(now);
}

Result<void> PairedComputers::save() {
  std::lock_guard saving(save_mutex_);
  std::vector<PairedComputer> list;
  std::uint64_t generation;
  bool set_aside;
  {
    std::lock_guard guard(mutex_);
    if (generation_ == saved_generation_) return {};
    list = list_;
    generation = generation_;
    set_aside = set_aside_unreadable_;
  }
  auto saved = [&]() -> Result<void> {
    TARN_CHECK(ensure_directory(file_.parent_path()));
    if (set_aside) {
      auto aside = file_;
      aside += ".broken";
      if (::rename(file_.c_str(), aside.c_str()) != 0 && errno != ENOENT) {
        return Error::last_os_error().context("failed to set the unreadable list aside");
      }
    }
    return replace_file(file_, config::paired_computers_json(list), 0600);
  }();
  if (!saved) return std::move(saved).error().context("failed to save " + file_name(file_));
  std::lock_guard guard(mutex_);
  saved_generation_ = generation;
  if (set_aside) set_aside_unreadable_ = false;
  return {};
}

Result<std::vector<PairedComputer>> PairedComputers::computers() const {
  std::lock_guard guard(mutex_);
  if (state_ == State::Unreadable) {
    return Error::msg(fmt::format("{} could not be read", file_name(file_)));
  }
  return list_;
}

Result<PairedComputer> PairedComputers::forget(std::string_view which) {
  std::lock_guard guard(mutex_);
  if (state_ == State::Unreadable) {
    return Error::msg(fmt::format("{} could not be read", file_name(file_)));
  }
  std::optional<std::vector<std::uint8_t>> key;
  if (!which.starts_with("SHA256:")) {
    if (auto decoded = config::Base64::decode(which)) key = std::move(decoded).value();
  }
  auto found = std::find_if(list_.begin(), list_.end(), [&](const PairedComputer& c) {
    return key ? c.key == *key : c.fingerprint == which;
  });
  if (found == list_.end()) {
    return Error::msg(fmt::format("no paired computer has the key or fingerprint {}", which));
  }
  PairedComputer gone = std::move(*found);
  list_.erase(found);
  ++generation_;
  auto ended = end_tunnels_locked([&gone](const Registered& r) { return r.key == gone.key; });
  TARN_INFO(kComputersTarget, "forgot computer {}{}", gone.fingerprint,
            ended > 0 ? fmt::format(" and ended its {} tunnels", ended) : std::string());
  return gone;
}

PairedComputers::State PairedComputers::state() const {
  std::lock_guard guard(mutex_);
  return state_;
}

std::size_t PairedComputers::tunnels() const {
  std::lock_guard guard(mutex_);
  return registered_.size();
}

}  // namespace tarn::daemon
