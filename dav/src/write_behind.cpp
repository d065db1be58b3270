#include "write_behind.hpp"

#include <algorithm>
#include <cstring>

namespace tarn::dav {

WriteBehind::WriteBehind(WriteAt write_at, std::size_t chunk, std::shared_ptr<MemoryBudget> budget)
    : write_at_(std::make_shared<const WriteAt>(std::move(write_at))),
      chunk_(chunk),
      budget_(std::move(budget)) {}

std::size_t WriteBehind::buffers() const {
  return static_cast<std::size_t>(
      std::count_if(pieces_.begin(), pieces_.end(), [](const Piece& p) { return p.buffer; }));
}

bool WriteBehind::buffer_for(Piece& p) {
  if (!p.buffer && budget_->take(chunk_))
    p.buffer = std::make_shared<TransferBuffer>(budget_, chunk_);
  return p.buffer != nullptr;
}

Task<void> WriteBehind::settle(Piece& p) {
  if (!p.writing) co_return;
  auto written = co_await p.writing.wait();
  if (!written && !failed_) failed_ = std::move(written).error();
}

Task<void> WriteBehind::send(const Executor& ex) {
  Piece& p = pieces_[current_];
  if (p.filled > 0) {
    // One write under way at a time, in order: the other piece's first.
    co_await settle(pieces_[1 - current_]);
    // The job shares the buffer and the writer: it may outlive this object.
    p.writing = rt::BlockingJob<FsResult<void>>::start(ex, [write_at = write_at_, buffer = p.buffer,
                                                            offset = p.offset, n = p.filled] {
      return (*write_at)(offset, buffer->span().first(n));
    });
    p.filled = 0;
  }
  current_ = 1 - current_;
}

Task<FsResult<void>> WriteBehind::write(std::uint64_t offset, std::span<const std::uint8_t> data) {
  if (failed_) co_return *failed_;
  if (data.empty()) co_return FsResult<void>();
  auto ex = co_await asio::this_coro::executor;
  const Piece& gathering = pieces_[current_];
  if (gathering.filled > 0 && offset != gathering.offset + gathering.filled) {
    // Not where the gathered bytes end: they go first.
    auto flushed = co_await flush();
    if (!flushed) co_return flushed;
  }
  bool through = !wrote_;
  wrote_ = true;
  while (!data.empty() && !through) {
    if (!buffer_for(pieces_[current_])) {
      // The budget had one buffer for this writer: it is filled again once
      // its write is done.
      if (!pieces_[1 - current_].buffer) {
        through = true;
        break;
      }
      current_ = 1 - current_;
    }
    Piece& p = pieces_[current_];
    // Its last write must be done before its buffer is filled again.
    co_await settle(p);
    if (failed_) co_return *failed_;
    if (p.filled == 0) p.offset = offset;
    std::size_t n = std::min(data.size(), chunk_ - p.filled);
    std::memcpy(p.buffer->span().data() + p.filled, data.data(), n);
    p.filled += n;
    offset += n;
    data = data.subspan(n);
    if (p.filled == chunk_) co_await send(ex);
  }
  if (through && !data.empty()) {
    // The first piece of all, or a budget that has no buffer to give:
    // written now, in a trip of its own (the other piece's write, which
    // may still be under way, is of other bytes).
    // Named before the co_await: g++ 12 destroys a capturing lambda
    // temporary inside a co_await expression at the wrong address.
    auto work = [write_at = write_at_, offset, data] { return (*write_at)(offset, data); };
    auto written = co_await rt::blocking(std::move(work));
    if (!written) failed_ = written.error();
    co_return written;
  }
  co_return FsResult<void>();
}

Task<FsResult<void>> WriteBehind::flush() {
  auto ex = co_await asio::this_coro::executor;
  if (!failed_) co_await send(ex);
  co_await settle(pieces_[0]);
  co_await settle(pieces_[1]);
  if (failed_) co_return *failed_;
  co_return FsResult<void>();
}

}  // namespace tarn::dav
