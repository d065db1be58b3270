// A growable byte buffer with a consumed front, for bytes that arrive at
// the back and leave at the front (a stream's read and write buffers).
// Unlike std::vector it never zero-fills the room it grows into.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace tarn::tunnel {

class ByteBuffer {
 public:
  ByteBuffer() = default;
  explicit ByteBuffer(std::size_t capacity) { reserve(capacity); }

  // The bytes held, front first.
  std::span<std::uint8_t> data() { return {storage_.get() + begin_, end_ - begin_}; }
  std::span<const std::uint8_t> data() const { return {storage_.get() + begin_, end_ - begin_}; }
  std::size_t size() const { return end_ - begin_; }
  bool empty() const { return end_ == begin_; }
  std::size_t capacity() const { return capacity_; }
  // Room behind the held bytes without moving or growing.
  std::size_t free_space() const { return capacity_ - end_; }

  // Removes `n` bytes from the front.
  void consume(std::size_t n);
  void clear() { begin_ = end_ = 0; }

  // Makes room for at least `n` more bytes behind the held ones (moving the
  // held bytes to the front or growing the storage) and returns all the
  // room there is; commit() then adds the bytes written into it.
  std::span<std::uint8_t> prepare(std::size_t n);
  void commit(std::size_t n) { end_ += n; }

  // Makes sure that `total` bytes fit without a later reallocation.
  void reserve(std::size_t total) { prepare(total > size() ? total - size() : 0); }

  void append(std::span<const std::uint8_t> bytes);

  // When empty and holding more than `keep` bytes of room: gives the room
  // back and keeps `keep` bytes. A buffer that grew for one large item does
  // not hold that memory while it waits.
  void shrink_if_empty(std::size_t keep);

 private:
  std::unique_ptr<std::uint8_t[]> storage_;
  std::size_t capacity_ = 0;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

}  // namespace tarn::tunnel
