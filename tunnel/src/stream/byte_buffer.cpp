#include "tarn/tunnel/byte_buffer.hpp"

#include <algorithm>
#include <cstring>

namespace tarn::tunnel {

void ByteBuffer::consume(std::size_t n) {
  begin_ += std::min(n, size());
  if (begin_ == end_) begin_ = end_ = 0;
}

std::span<std::uint8_t> ByteBuffer::prepare(std::size_t n) {
  if (capacity_ - end_ < n) {
    std::size_t held = size();
    if (capacity_ - held >= n) {
      std::memmove(storage_.get(), storage_.get() + begin_, held);
    } else {
      std::size_t grown = std::max(held + n, capacity_ + capacity_ / 2);
      auto bigger = std::make_unique_for_overwrite<std::uint8_t[]>(grown);
      if (held > 0) std::memcpy(bigger.get(), storage_.get() + begin_, held);
      storage_ = std::move(bigger);
      capacity_ = grown;
    }
    begin_ = 0;
    end_ = held;
  }
  return {storage_.get() + end_, capacity_ - end_};
}

void ByteBuffer::append(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return;
  auto room = prepare(bytes.size());
  std::memcpy(room.data(), bytes.data(), bytes.size());
  commit(bytes.size());
}

void ByteBuffer::shrink_if_empty(std::size_t keep) {
  if (!empty() || capacity_ <= keep) return;
  storage_.reset();
  storage_ = std::make_unique_for_overwrite<std::uint8_t[]>(keep);
  capacity_ = keep;
  begin_ = end_ = 0;
}

}  // namespace tarn::tunnel
