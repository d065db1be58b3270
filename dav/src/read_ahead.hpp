// A file read ahead of a reader that goes through it in order.
//
// A GET pulls its body some 60 KiB at a time (half of its HTTP/2 stream's
// ring). Bytes that must come from the disk are read on the blocking pool,
// and a trip there and back costs two thread wake-ups, more than the copy.
// So a read that would wait reads a whole chunk in its trip, and while the
// reader takes from that chunk the next one is read: two buffers per
// transfer, one being taken from while the other is filled, so the disk
// works while the answer is sent. A chunk that is ready when the reader
// comes to it is handed over with no wake-up at all (rt::BlockingJob).
//
// Bytes already in memory are not read ahead: until a read has to wait,
// the reader's own read on its thread costs a copy and no trip
// (`Source::read_now`). Once one had to wait, the rest of the transfer is
// read ahead on the pool: the pages that the system reads ahead by itself
// count as in memory while they are still being read, and a read of them
// on the reader's thread would wait for the disk after all.
#pragma once

#include "tarn/base/blocking_job.hpp"
#include "tarn/dav/fs.hpp"
#include "transfer_buffer.hpp"

#include <array>
#include <functional>
#include <optional>

namespace tarn::dav {

class ReadAhead {
 public:
  struct Source {
    // Reads up to buf.size() bytes at `offset`, fewer only at the end of
    // the file. Blocking: runs on the pool, and may still run after the
    // ReadAhead is gone, so it must own (or share) whatever it uses.
    std::function<FsResult<std::size_t>(std::uint64_t offset, std::span<std::uint8_t> buf)> read_at;
    // Reads at `offset` now, on the calling thread, if the bytes can be
    // had without waiting for the disk; nothing when they cannot.
    std::function<std::optional<FsResult<std::size_t>>(std::uint64_t offset,
                                                       std::span<std::uint8_t> buf)>
        read_now;
  };

  // Reads `source` in chunks of `chunk` bytes, two buffers at most, drawn
  // from `budget`. `end` is where the file ended when it was opened:
  // nothing is read ahead from there on (a file that grew is read on).
  ReadAhead(Source source, std::size_t chunk, std::uint64_t end,
            std::shared_ptr<MemoryBudget> budget);
  // Reads still under way finish on the pool and give their buffers back
  // there.
  ~ReadAhead() = default;
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // Reads up to buf.size() bytes at `pos`; 0 at the end of the file.
  // Fewer than asked when a chunk ends and the next is not ready.
  Task<FsResult<std::size_t>> read(std::uint64_t pos, std::span<std::uint8_t> buf);

  // Forgets what was read ahead and gives its buffers back (the reader
  // goes elsewhere, or the file is about to change).
  void drop();

  // How many buffers the transfer holds (0 until the first read that had
  // to wait, and when the budget had none to give).
  std::size_t buffers() const;

 private:
  struct Chunk {
    std::shared_ptr<TransferBuffer> buffer;
    std::uint64_t offset = 0;
    std::size_t asked = 0;                           // bytes asked of read_at
    std::size_t got = 0;                             // bytes it gave, once ready
    rt::BlockingJob<FsResult<std::size_t>> reading;  // while under way
    bool held = false;                               // reading or ready: a range of the file
  };

  // The chunk whose asked range holds `pos`.
  Chunk* chunk_at(std::uint64_t pos);
  // A chunk that holds no range and has a buffer, taking one from the
  // budget if needed; none when the budget is spent.
  Chunk* free_chunk();
  // Starts reading the chunk at `offset` into `c`.
  void start(const Executor& ex, Chunk& c, std::uint64_t offset);
  // Frees what the reader is past, then reads the next chunk ahead into a
  // free buffer.
  void advance(const Executor& ex, std::uint64_t pos);

  std::shared_ptr<const Source> source_;
  std::size_t chunk_;
  std::uint64_t end_;
  std::shared_ptr<MemoryBudget> budget_;
  std::array<Chunk, 2> chunks_;
  // Where the next chunk ahead starts, and whether there is none (a chunk
  // came back short: the file ended there).
  std::uint64_t next_ = 0;
  bool at_end_ = false;
  // A read had to wait: everything from then on comes from the pool.
  bool waited_ = false;
};

}  // namespace tarn::dav
