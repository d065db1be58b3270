// The buffers that read-ahead and write-behind fill on the blocking pool.
#pragma once

#include "tarn/dav/budget.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace tarn::dav {

// One buffer of a transfer, drawn from a MemoryBudget and given back when
// the last owner lets go: a read or write under way on the pool holds it
// too, and may finish after the file that started it is gone.
class TransferBuffer {
 public:
  // A buffer whose `size` bytes were taken from `budget` (MemoryBudget::take).
  TransferBuffer(std::shared_ptr<MemoryBudget> budget, std::size_t size)
      : budget_(std::move(budget)),
        bytes_(std::make_unique_for_overwrite<std::uint8_t[]>(size)),
        size_(size) {}
  ~TransferBuffer() { budget_->give(size_); }
  TransferBuffer(const TransferBuffer&) = delete;
  TransferBuffer& operator=(const TransferBuffer&) = delete;

  std::span<std::uint8_t> span() { return {bytes_.get(), size_}; }
  std::size_t size() const { return size_; }

 private:
  std::shared_ptr<MemoryBudget> budget_;
  std::unique_ptr<std::uint8_t[]> bytes_;
  std::size_t size_;
};

}  // namespace tarn::dav
