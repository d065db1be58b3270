// One direction of an emulated link, without I/O: packets go in with the
// time they arrived, and come out when a real link of the given rate and
// round trip would have delivered them. tarn_bench_link (main.cpp) runs two
// of these between TUN devices; the model is here so that it can be tested
// with a clock of the test's own.
#pragma once

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace tarn::bench_link {

// Monotonic time and durations, in nanoseconds.
using Nanos = std::int64_t;

struct Shape {
  std::uint64_t rate = 0;  // bits per second
  Nanos rtt = 0;           // each direction delays by half of it
  // How long a packet may wait for the link to be free: a packet that would
  // wait longer is dropped, as a router's bounded queue drops at the tail.
  Nanos queue = 0;
};

class Pipe {
 public:
  // The largest packet kept. The TUN devices' MTU is 1500 and they carry no
  // offloads, so every packet fits; one that does not is dropped, never cut.
  static constexpr std::size_t SLOT_BYTES = 2048;
  // Packets held at once, in the queue and on the wire. The queue's bound by
  // time is what normally limits it: 20 ms of queue and 2 ms of one-way
  // delay at 400 Mbit/s are about 730 packets of 1500 bytes; the slots keep
  // a flood of tiny packets (which take the link for almost no time) from
  // growing the memory beyond 2 x 8 MiB for the two directions.
  static constexpr std::size_t SLOTS = 4096;

  explicit Pipe(Shape shape) : shape_(shape), slots_(SLOTS * SLOT_BYTES), entries_(SLOTS) {}

  // Takes effect for the packets that arrive from now on; those held keep
  // the times they were given.
  void reshape(Shape shape) { shape_ = shape; }
  const Shape& shape() const { return shape_; }

  // Where the next packet is to be read: commit() then keeps or drops it.
  std::span<std::byte> slot() {
    if (count_ == SLOTS) return scratch_;
    return {slots_.data() + tail() * SLOT_BYTES, SLOT_BYTES};
  }

  // The packet of `size` bytes read into slot() at `now`; false if dropped.
  // A packet that fills the whole slot may have been cut short by the read,
  // so it is dropped too.
  bool commit(Nanos now, std::size_t size) {
    Nanos start = std::max(now, link_free_);
    if (count_ == SLOTS || size >= SLOT_BYTES || start - now > shape_.queue) {
      ++dropped_;
      return false;
    }
    link_free_ = start + on_wire(size);
    // Never before the packet ahead of it: a round trip made shorter while
    // packets are held must not reorder them.
    Nanos due = std::max(link_free_ + shape_.rtt / 2, last_due_);
    last_due_ = due;
    entries_[tail()] = {due, static_cast<std::uint16_t>(size)};
    ++count_;
    return true;
  }

  // When the oldest packet held is due, if any is held.
  std::optional<Nanos> next_due() const {
    if (count_ == 0) return std::nullopt;
    return entries_[head_].due;
  }

  // The oldest packet if it is due at `now`, else empty.
  std::span<const std::byte> due(Nanos now) const {
    if (count_ == 0 || entries_[head_].due > now) return {};
    return {slots_.data() + head_ * SLOT_BYTES, entries_[head_].size};
  }

  void pop() {
    head_ = (head_ + 1) % SLOTS;
    --count_;
  }

  std::size_t held() const { return count_; }
  // Packets dropped at the queue (or too large) so far.
  std::uint64_t dropped() const { return dropped_; }

 private:
  struct Entry {
    Nanos due = 0;
    std::uint16_t size = 0;
  };

  std::size_t tail() const { return (head_ + count_) % SLOTS; }

  // The time `size` bytes occupy the link, rounded up to a nanosecond.
  Nanos on_wire(std::size_t size) const {
    if (shape_.rate == 0) return 0;
    auto bits = static_cast<unsigned __int128>(size) * 8 * 1'000'000'000;
    return static_cast<Nanos>((bits + shape_.rate - 1) / shape_.rate);
  }

  Shape shape_;
  std::vector<std::byte> slots_;
  std::vector<Entry> entries_;
  std::array<std::byte, SLOT_BYTES> scratch_{};
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  Nanos link_free_ = 0;  // when the link has sent everything committed so far
  Nanos last_due_ = 0;
  std::uint64_t dropped_ = 0;
};

namespace detail {

// A decimal number followed by one of `units` (name, factor); the product,
// rounded, or nothing if the text is not of that form or is negative.
template <std::size_t N>
std::optional<double> scaled(std::string_view text,
                             const std::array<std::pair<std::string_view, double>, N>& units) {
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || !(value >= 0) || !std::isfinite(value)) return std::nullopt;
  std::string_view unit(end, text.data() + text.size() - end);
  for (const auto& [name, factor] : units) {
    if (unit == name) return std::round(value * factor);
  }
  return std::nullopt;
}

}  // namespace detail

// A rate as tc writes it: "300mbit", "1.5gbit", "64kbit", "9600bit"
// (decimal prefixes, bits per second).
inline std::optional<std::uint64_t> parse_rate(std::string_view text) {
  static constexpr std::array<std::pair<std::string_view, double>, 4> units{
      {{"bit", 1}, {"kbit", 1e3}, {"mbit", 1e6}, {"gbit", 1e9}}};
  auto bits = detail::scaled(text, units);
  if (!bits || *bits < 1 || *bits > 1e12) return std::nullopt;
  return static_cast<std::uint64_t>(*bits);
}

// A duration: "4ms", "0.3ms", "300us", "20ms", "1s", "0ns".
inline std::optional<Nanos> parse_duration(std::string_view text) {
  static constexpr std::array<std::pair<std::string_view, double>, 4> units{
      {{"ns", 1}, {"us", 1e3}, {"ms", 1e6}, {"s", 1e9}}};
  auto ns = detail::scaled(text, units);
  // An hour is far beyond any link's round trip or queue.
  if (!ns || *ns > 3600e9) return std::nullopt;
  return static_cast<Nanos>(*ns);
}

}  // namespace tarn::bench_link
