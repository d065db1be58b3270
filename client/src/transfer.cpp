#include "tarn/client/transfer.hpp"

#include "run_on.hpp"
#include "tarn/base/event.hpp"
#include "tarn/base/text.hpp"
#include "transfer_impl.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cmath>

namespace tarn::client {

namespace {

constexpr std::string_view kPartialPrefix = ".tarn-";
// The longest file name the systems on both ends take, in bytes.
constexpr std::size_t kMaxNameBytes = 255;

// FNV-1a, 32 bits: short enough for a name, and the same in every build.
struct Fnv {
  std::uint32_t h = 2166136261u;
  void add(std::string_view s) {
    for (unsigned char c : s) h = (h ^ c) * 16777619u;
    h = (h ^ 0xFFu) * 16777619u;  // ends each field, so "ab"+"c" differs from "a"+"bc"
  }
  void add(std::uint64_t v) { add(std::string_view(reinterpret_cast<const char*>(&v), sizeof v)); }
};

// The first `bytes` of `s` or less, not cutting a character.
std::string_view cut_utf8(std::string_view s, std::size_t bytes) {
  if (s.size() <= bytes) return s;
  std::size_t end = bytes;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

// The first `width` columns of `text` (one per character), with "…" when
// cut.
std::string cut_columns(const std::string& text, std::size_t width) {
  std::size_t chars = 0, i = 0;
  while (i < text.size()) {
    if (chars + 1 >= width) return text.substr(0, i) + "…";
    unsigned char c = static_cast<unsigned char>(text[i]);
    i += c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    ++chars;
  }
  return text;
}

std::size_t columns(const std::string& text) {
  std::size_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

}  // namespace

std::string partial_name(std::string_view name, std::uint32_t fingerprint) {
  std::string head = fmt::format("{}{:08x}.", kPartialPrefix, fingerprint);
  return head + std::string(cut_utf8(name, kMaxNameBytes - head.size()));
}

std::optional<PartialOf> parse_partial_name(std::string_view name) {
  if (!name.starts_with(kPartialPrefix)) return std::nullopt;
  auto rest = name.substr(kPartialPrefix.size());
  if (rest.size() < 10 || rest[8] != '.') return std::nullopt;
  std::uint32_t fp = 0;
  for (char c : rest.substr(0, 8)) {
    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (d < 0) return std::nullopt;
    fp = fp * 16 + std::uint32_t(d);
  }
  return PartialOf{std::string(rest.substr(9)), fp};
}

std::uint32_t version_fingerprint(std::string_view name, std::uint64_t size, std::int64_t mtime_ns,
                                  std::string_view etag) {
  Fnv f;
  f.add(name);
  f.add(size);
  f.add(std::uint64_t(mtime_ns));
  f.add(etag);
  return f.h;
}

void TransferProgress::planned(std::size_t files, std::uint64_t bytes) {
  std::lock_guard lock(mutex_);
  state_.files_total += files;
  state_.bytes_total += bytes;
}

void TransferProgress::planning_done() {
  std::lock_guard lock(mutex_);
  state_.planning = false;
}

std::uint64_t TransferProgress::begin(std::string name, std::uint64_t size, std::uint64_t already) {
  std::lock_guard lock(mutex_);
  auto id = next_++;
  live_[id] = File{std::move(name), already, size};
  state_.bytes_done += already;
  return id;
}

void TransferProgress::add(std::uint64_t id, std::uint64_t bytes) {
  std::lock_guard lock(mutex_);
  auto it = live_.find(id);
  if (it == live_.end()) return;
  it->second.done += bytes;
  state_.bytes_done += bytes;
}

void TransferProgress::rewind(std::uint64_t id, std::uint64_t done) {
  std::lock_guard lock(mutex_);
  auto it = live_.find(id);
  if (it == live_.end() || done > it->second.done) return;
  state_.bytes_done -= std::min(state_.bytes_done, it->second.done - done);
  it->second.done = done;
}

void TransferProgress::end(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  auto it = live_.find(id);
  if (it == live_.end()) return;
  // A file that failed counts as done for the bar too, so that the bar
  // still reaches its end.
  if (it->second.done < it->second.size) state_.bytes_done += it->second.size - it->second.done;
  ++state_.files_done;
  live_.erase(it);
}

TransferProgress::Snapshot TransferProgress::snapshot() const {
  std::lock_guard lock(mutex_);
  Snapshot s = state_;
  for (const auto& [id, f] : live_) s.in_flight.push_back(f);
  return s;
}

std::string terminal_text(std::string_view text) {
  auto shown = to_display(text);
  std::string out;
  out.reserve(shown.size());
  for (std::size_t i = 0; i < shown.size(); ++i) {
    auto c = static_cast<unsigned char>(shown[i]);
    if (c < 0x20 || c == 0x7f) {
      out += '?';
    } else if (c == 0xC2 && i + 1 < shown.size() &&
               static_cast<unsigned char>(shown[i + 1]) < 0xA0) {
      out += '?';  // C1 controls, U+0080 to U+009F
      ++i;
    } else {
      out += char(c);
    }
  }
  return out;
}

std::string human_bytes(std::uint64_t n) {
  if (n < 1024) return fmt::format("{} B", n);
  if (n < 1024 * 1024) return fmt::format("{:.1f} KB", double(n) / 1024);
  if (n < 1024ull * 1024 * 1024) return fmt::format("{:.1f} MB", double(n) / (1024 * 1024));
  return fmt::format("{:.2f} GB", double(n) / (1024.0 * 1024 * 1024));
}

std::string clock_duration(std::chrono::seconds s) {
  auto total = s.count() < 0 ? 0 : s.count();
  auto h = total / 3600, m = total / 60 % 60, sec = total % 60;
  if (h > 0) return fmt::format("{}:{:02}:{:02}", h, m, sec);
  return fmt::format("{}:{:02}", m, sec);
}

std::string progress_line(const TransferProgress::Snapshot& s, double rate, std::size_t width) {
  double share = s.bytes_total > 0
                     ? double(std::min(s.bytes_done, s.bytes_total)) / double(s.bytes_total)
                 : s.files_total > 0 ? double(s.files_done) / double(s.files_total)
                                     : 0;
  std::string left;
  if (s.planning) {
    left = "listing…";
  } else if (rate > 0 && s.bytes_total > s.bytes_done) {
    left = clock_duration(
               std::chrono::seconds(std::llround(double(s.bytes_total - s.bytes_done) / rate))) +
           " left";
  } else {
    left = "-:-- left";
  }
  std::string figures = fmt::format("{}/{}  {}/s  {}  {}/{} files", human_bytes(s.bytes_done),
                                    human_bytes(s.bytes_total), human_bytes(std::uint64_t(rate)),
                                    left, s.files_done, s.files_total);
  std::string percent = fmt::format("{:3}%", int(std::floor(share * 100)));
  // The bar takes what is left of a wide line, between 10 and 30 columns;
  // a narrow line goes without.
  std::size_t fixed = columns(percent) + 3 + columns(figures) + 2;
  std::string line;
  // A wide line has room for a long bar and the files in flight after it.
  std::size_t bar = width >= fixed + 30 + 20 ? 30 : width >= fixed + 10 ? 10 : 0;
  if (bar > 0) {
    auto full = std::size_t(std::floor(share * double(bar)));
    line = fmt::format("{} [{}{}] {}", percent, std::string(full, '#'),
                       std::string(bar - full, '.'), figures);
  } else {
    line = percent + " " + figures;
  }
  for (const auto& f : s.in_flight) {
    int pct = f.size > 0 ? int(std::floor(double(std::min(f.done, f.size)) * 100 / double(f.size)))
                         : 100;
    line += fmt::format(" · {} {}%", terminal_text(f.name), pct);
  }
  return cut_columns(line, width);
}

bool TransferReport::failed() const {
  return !problems.empty() || count(TransferItem::State::failed) > 0;
}

std::uint64_t TransferReport::bytes() const {
  std::uint64_t n = 0;
  for (const auto& i : items) n += i.state == TransferItem::State::copied ? i.size : 0;
  return n;
}

std::uint64_t TransferReport::moved() const {
  std::uint64_t n = 0;
  for (const auto& i : items) n += i.moved;
  return n;
}

std::size_t TransferReport::count(TransferItem::State state) const {
  return std::size_t(
      std::count_if(items.begin(), items.end(), [&](const auto& i) { return i.state == state; }));
}

namespace detail {

SystemTime time_of_ns(std::int64_t ns) {
  return SystemTime(std::chrono::duration_cast<SystemTime::duration>(std::chrono::nanoseconds(ns)));
}
std::int64_t ns_of(SystemTime t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

Task<bool> LinkWatch::again(std::chrono::steady_clock::time_point since, int attempt) {
  auto now = std::chrono::steady_clock::now();
  if (now - std::max(since, last_ok_) > patience_) co_return false;
  auto wait = kRetryFirst * (1 << std::min(attempt, 5));
  if (wait > kRetryMost) wait = kRetryMost;
  asio::steady_timer timer(co_await asio::this_coro::executor, wait);
  (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return true;
}

Task<void> run_workers(std::size_t count, std::size_t streams,
                       std::function<Task<void>(std::size_t)> work) {
  auto ex = co_await asio::this_coro::executor;
  struct Shared {
    std::size_t next = 0, running = 0;
    std::function<Task<void>(std::size_t)> work;
    std::size_t count;
  };
  auto shared = std::make_shared<Shared>();
  shared->work = std::move(work);
  shared->count = count;
  rt::Event done(ex);
  auto n = std::min(streams, count);
  shared->running = n;
  for (std::size_t w = 0; w < n; ++w) {
    rt::spawn(ex, [](std::shared_ptr<Shared> s, rt::Event& done) -> Task<void> {
      while (s->next < s->count) co_await s->work(s->next++);
      if (--s->running == 0) done.notify();
    }(shared, done));
  }
  while (shared->running > 0) co_await done.wait();
}

std::string error_text(const Error& error) { return error.to_string(); }

}  // namespace detail

}  // namespace tarn::client
