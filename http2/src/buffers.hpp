// Byte buffers of a stream's bodies: a queue for what arrives, a ring for
// what leaves.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <vector>

namespace tarn::http2::detail {

// Bytes received and not yet read. Appends fill the last chunk before
// starting another, so a peer sending tiny DATA frames costs no more than
// the bytes themselves plus one chunk.
class ChunkQueue {
 public:
  static constexpr std::size_t kMinChunk = 16 * 1024;

  void append(const std::uint8_t* data, std::size_t n);
  // Moves up to out.size() bytes out of the front.
  std::size_t read(std::span<std::uint8_t> out);
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  void clear();

 private:
  std::deque<std::vector<std::uint8_t>> chunks_;
  std::vector<std::uint8_t> spare_;  // a drained chunk, kept for the next append
  std::size_t head_ = 0;             // read position in the front chunk
  std::size_t size_ = 0;
};

// A fixed-capacity ring of bytes waiting to be framed. One writer fills the
// free region that free_span() hands out; one reader takes bytes off the
// front. The region handed out stays valid while a fill is in flight, even
// if the reader empties the ring meanwhile.
class ByteRing {
 public:
  void allocate(std::size_t capacity);
  void release();

  // The contiguous free region after the last byte (empty when full).
  std::span<std::uint8_t> free_span();
  // Marks n bytes of the region free_span() gave as filled.
  void commit(std::size_t n);
  // Copies n bytes off the front to out.
  void pop(std::uint8_t* out, std::size_t n);

  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }
  std::size_t free() const { return capacity_ - size_; }
  bool empty() const { return size_ == 0; }

 private:
  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t capacity_ = 0;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

// How much of `ring` must be free before its writer fills it again: half,
// so that each fill is large and overlaps the sending of the other half.
inline std::size_t refill_mark(const ByteRing& ring) {
  return std::max<std::size_t>(ring.capacity() / 2, 1);
}

// Follows frame boundaries in the bytes a peer sends (RFC 9113 section 4.1),
// so that the end of the stream can be told apart as clean (between frames)
// or broken (inside the preface or a frame).
class FrameTracker {
 public:
  // `preface` bytes come before the first frame (the client preface that a
  // server receives).
  explicit FrameTracker(std::size_t preface) : skip_(preface) {}
  void feed(const std::uint8_t* data, std::size_t n);
  // Nothing was received, or the bytes so far end on a frame boundary.
  bool clean_end() const { return received_ == 0 || (skip_ == 0 && header_have_ == 0); }

 private:
  std::size_t skip_;
  std::uint8_t header_[9] = {};
  std::size_t header_have_ = 0;
  std::uint64_t received_ = 0;
};

}  // namespace tarn::http2::detail

namespace tarn::http2::detail {

// Frames gathered for one write to the byte stream. Allocated while there is
// output and released while the connection is idle.
class GatherBuffer {
 public:
  void reserve(std::size_t capacity) {
    if (!data_) {
      data_.reset(new std::uint8_t[capacity]);
      capacity_ = capacity;
    }
  }
  void release() {
    data_.reset();
    capacity_ = size_ = 0;
  }
  std::size_t size() const { return size_; }
  std::size_t room() const { return capacity_ - size_; }
  bool empty() const { return size_ == 0; }
  // Makes n more bytes part of the buffer and returns where they go.
  std::uint8_t* extend(std::size_t n) {
    std::uint8_t* p = data_.get() + size_;
    size_ += n;
    return p;
  }
  std::span<const std::uint8_t> bytes() const { return {data_.get(), size_}; }
  void clear() { size_ = 0; }

 private:
  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t capacity_ = 0;
  std::size_t size_ = 0;
};

}  // namespace tarn::http2::detail
