// File descriptors: one owner that closes, and the loops around system
// calls that a signal may interrupt.
#pragma once

#include "tarn/base/result.hpp"

#include <cerrno>
#include <cstddef>
#include <string_view>
#include <utility>

namespace tarn {

// Owns one descriptor (or none, -1) and closes it once: on destruction, on
// reset, or through close() where the outcome matters.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int release() { return std::exchange(fd_, -1); }
  // Closes the descriptor held, if any, and takes `fd`.
  void reset(int fd = -1);
  // Closes now and says how that went: for a file just written, a failed
  // close can be the first report of lost data. The descriptor is gone
  // either way (retrying a close after EINTR could close another one).
  Result<void> close();

 private:
  int fd_ = -1;
};

// Calls `op` (a system call returning -1 and setting errno on failure)
// again for as long as it fails with EINTR.
template <class Op>
auto retry_on_eintr(Op op) {
  for (;;) {
    auto result = op();
    if (!(result == -1 && errno == EINTR)) return result;
  }
}

// Writes the whole of `data`: short writes go on and interruptions are
// retried. Fails with the system's error, or WriteZero when the descriptor
// takes nothing. `written`, when given, receives the bytes that reached
// the descriptor, on failure too.
Result<void> write_all(int fd, std::string_view data, std::size_t* written = nullptr);

}  // namespace tarn
