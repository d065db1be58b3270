// A file written behind a writer that goes through it in order.
//
// Each write to the disk is a trip to the blocking pool, and the writer
// (an upload's handler) waited for every one before it read on: the
// socket's bytes sat unread while the pool thread wrote. Here a write
// only copies into a buffer; a full buffer goes to the pool, and the
// writer goes on filling the other one. The writer waits only when both
// are full, and a trip carries a whole buffer, several of the writer's
// pieces. One write is under way at a time, in the file's order. A write whose result is picked up
// after it finished costs no wake-up (rt::BlockingJob).
//
// A failure is known only later: the write that finds it, or flush(),
// reports it, and every one after it does too.
#pragma once

#include "tarn/base/blocking_job.hpp"
#include "tarn/dav/fs.hpp"
#include "transfer_buffer.hpp"

#include <array>
#include <functional>
#include <optional>

namespace tarn::dav {

class WriteBehind {
 public:
  // Writes all of `data` at `offset`. Blocking: runs on the pool, and may
  // still run after the WriteBehind is gone, so it must own (or share)
  // whatever it uses.
  using WriteAt =
      std::function<FsResult<void>(std::uint64_t offset, std::span<const std::uint8_t> data)>;

  // Writes through `write_at` in pieces of `chunk` bytes, with two buffers
  // at most, drawn from `budget`.
  WriteBehind(WriteAt write_at, std::size_t chunk, std::shared_ptr<MemoryBudget> budget);
  // Writes still under way finish on the pool and give their buffers back
  // there; what was gathered and not yet sent is dropped (a writer that
  // wants it kept calls flush()).
  ~WriteBehind() = default;
  WriteBehind(const WriteBehind&) = delete;
  WriteBehind& operator=(const WriteBehind&) = delete;

  // Takes `data` for `offset`. Bytes that do not follow the last ones
  // first send everything before. The first write of all is written
  // through at once, without a buffer: a file of one piece needs none.
  // Without buffers from the budget every write is written through.
  Task<FsResult<void>> write(std::uint64_t offset, std::span<const std::uint8_t> data);

  // Sends what was gathered and waits for every write: afterwards all is
  // written, or the first failure is known.
  Task<FsResult<void>> flush();

  // How many buffers the writer holds.
  std::size_t buffers() const;

 private:
  struct Piece {
    std::shared_ptr<TransferBuffer> buffer;
    std::uint64_t offset = 0;
    std::size_t filled = 0;
    rt::BlockingJob<FsResult<void>> writing;  // while under way
  };

  // Sends the piece gathered so far, if any, once the other one's write is
  // done, and turns to the other one.
  Task<void> send(const Executor& ex);
  // Waits for the write of `p`, if one is under way; its failure becomes
  // the writer's.
  Task<void> settle(Piece& p);
  // The piece to gather into, with a buffer from the budget if it has
  // none; false when the budget is spent.
  bool buffer_for(Piece& p);

  std::shared_ptr<const WriteAt> write_at_;
  std::size_t chunk_;
  std::shared_ptr<MemoryBudget> budget_;
  std::array<Piece, 2> pieces_;
  std::size_t current_ = 0;  // the piece being gathered into
  bool wrote_ = false;       // anything written yet
  std::optional<FsError> failed_;
};

}  // namespace tarn::dav
