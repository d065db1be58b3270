/*
 * Holds body bytes between the wire and the application, and tracks whether received bytes stop on
 * a frame boundary. Incoming data is appended in chunks and read from the front, with one drained
 * chunk recycled. Outgoing data enters a ring in two steps, a free region handed out and then a
 * commit, and leaves by a copying pop. There is no locking here, so callers must keep to one
 * thread at a time.
 */
#include "buffers.hpp"

#include <algorithm>
#include <cassert>
#include <cstring>

namespace tarn::http2::detail {

void ChunkQueue::append(const std::uint8_t* data, std::size_t n) {
  if (n == 0) return;
  size_ += n;
  if (!chunks_.empty()) {
    auto& back = chunks_.back();
    // Limited to spare capacity, so this insert never reallocates the chunk.
    std::size_t room = std::min(n, back.capacity() - back.size());
    back.insert(back.end(), data, data + room);
    data += room;
    n -= room;
  }
  if (n == 0) return;
  std::vector<std::uint8_t> chunk = std::move(spare_);
  spare_ = {};
  chunk.reserve(std::max(n, kMinChunk));
  chunk.assign(data, data + n);
  chunks_.push_back(std::move(chunk));
}

std::size_t ChunkQueue::read(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size() && !chunks_.empty()) {
    auto& front = chunks_.front();
    std::size_t n = std::min(out.size() - done, front.size() - head_);
    std::memcpy(out.data() + done, front.data() + head_, n);
    done += n;
    head_ += n;
    if (head_ == front.size()) {
      // One spare at most is kept; further drained chunks are freed.
      if (spare_.capacity() == 0) {
        spare_ = std::move(front);
        spare_.clear();
      }
      chunks_.pop_front();
      head_ = 0;
    }
  }
  size_ -= done;
  return done;
}

void ChunkQueue::clear() {
  chunks_.clear();
  spare_ = {};
  head_ = 0;
  size_ = 0;
}

void ByteRing::allocate(std::size_t capacity) {
  // Not zeroed: only committed bytes are read, and zeroing a ring per
  // response was a tenth of the server's time on small GETs.
  data_ = std::make_unique_for_overwrite<std::uint8_t[]>(capacity);
  capacity_ = capacity;
  head_ = 0;
  size_ = 0;
}

void ByteRing::release() {
  data_.reset();
  capacity_ = 0;
  head_ = 0;
  size_ = 0;
}

std::span<std::uint8_t> ByteRing::free_span() {
  if (size_ == 0) head_ = 0;  // nothing in flight yet: start over at the front
  // Also catches a released ring, whose capacity of 0 must not reach the modulo below.
  if (size_ == capacity_) return {};
  std::size_t tail = (head_ + size_) % capacity_;
  // With capacity 8, head 6 and size 1 the tail is 7 and one byte is offered; with size 2 the tail
  // wraps to 0 and six are.
  std::size_t n = tail >= head_ ? capacity_ - tail : head_ - tail;
  return {data_.get() + tail, n};
}

void ByteRing::commit(std::size_t n) {
  assert(size_ + n <= capacity_);
  // A pop during the fill moves head_ up by what it takes off size_, so the tail, where the filled
  // bytes lie, has not moved.
  size_ += n;
}

void ByteRing::pop(std::uint8_t* out, std::size_t n) {
  assert(n <= size_);
  if (n == 0) return;
  std::size_t first = std::min(n, capacity_ - head_);
  std::memcpy(out, data_.get() + head_, first);
  std::memcpy(out + first, data_.get(), n - first);
  head_ = (head_ + n) % capacity_;
  size_ -= n;
}

void FrameTracker::feed(const std::uint8_t* data, std::size_t n) {
  received_ += n;
  while (n > 0) {
    if (skip_ > 0) {
      std::size_t k = std::min(skip_, n);
      skip_ -= k;
      data += k;
      n -= k;
      continue;
    }
    std::size_t k = std::min(sizeof header_ - header_have_, n);
    std::memcpy(header_ + header_have_, data, k);
    header_have_ += k;
    data += k;
    n -= k;
    if (header_have_ == sizeof header_) {
      // The length is 24 bits, high byte first: 0, 1, 0 makes 256 payload bytes to skip. Zero
      // leads straight to the next header.
      skip_ = std::size_t(header_[0]) << 16 | std::size_t(header_[1]) << 8 | header_[2];
      header_have_ = 0;
    }
  }
}

}  // namespace tarn::http2::detail
