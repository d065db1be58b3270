#include "read_ahead.hpp"

#include <algorithm>
#include <cstring>

namespace tarn::dav {

ReadAhead::ReadAhead(Source source, std::size_t chunk, std::uint64_t end,
                     std::shared_ptr<MemoryBudget> budget)
    : source_(std::make_shared<const Source>(std::move(source))),
      chunk_(chunk),
      end_(end),
      budget_(std::move(budget)) {}

std::size_t ReadAhead::buffers() const {
  return static_cast<std::size_t>(
      std::count_if(chunks_.begin(), chunks_.end(), [](const Chunk& c) { return c.buffer; }));
}

ReadAhead::Chunk* ReadAhead::chunk_at(std::uint64_t pos) {
  for (auto& c : chunks_) {
    if (c.held && pos >= c.offset && pos - c.offset < c.asked) return &c;
  }
  return nullptr;
}

ReadAhead::Chunk* ReadAhead::free_chunk() {
  for (auto& c : chunks_) {
    if (!c.held && !c.buffer && budget_->take(chunk_)) {
      c.buffer = std::make_shared<TransferBuffer>(budget_, chunk_);
    }
    if (!c.held && c.buffer) return &c;
  }
  return nullptr;
}

void ReadAhead::start(const Executor& ex, Chunk& c, std::uint64_t offset) {
  c.offset = offset;
  // A whole chunk, past the end too: the last one then comes back short,
  // and that answers the reader at the end of the file without a trip.
  c.asked = chunk_;
  c.got = 0;
  c.held = true;
  next_ = offset + c.asked;
  // The job shares the buffer and the source: it may outlive this object.
  c.reading = rt::BlockingJob<FsResult<std::size_t>>::start(
      ex, [source = source_, buffer = c.buffer, offset, asked = c.asked] {
        return source->read_at(offset, buffer->span().first(asked));
      });
}

void ReadAhead::drop() {
  for (auto& c : chunks_) {
    if (c.reading) {
      // Its read finishes on the pool, with the buffer, which goes back to
      // the budget there.
      c.reading = {};
      c.buffer.reset();
    }
    c.held = false;
  }
  at_end_ = false;
}

void ReadAhead::advance(const Executor& ex, std::uint64_t pos) {
  for (auto& c : chunks_) {
    // A chunk the reader is past is free again; one that came back short
    // stays, to answer the end of the file without another trip.
    if (c.held && !c.reading && c.got == c.asked && pos >= c.offset + c.got) c.held = false;
  }
  if (at_end_ || next_ >= end_) return;
  for (const auto& c : chunks_) {
    // One chunk ahead at a time, in order.
    if (c.held && c.reading) return;
  }
  if (Chunk* c = free_chunk()) start(ex, *c, next_);
}

Task<FsResult<std::size_t>> ReadAhead::read(std::uint64_t pos, std::span<std::uint8_t> buf) {
  if (buf.empty()) co_return std::size_t{0};
  auto ex = co_await asio::this_coro::executor;
  Chunk* c = chunk_at(pos);
  if (c == nullptr) {
    // Nothing held is of use here.
    drop();
    if (!waited_) {
      if (auto now = source_->read_now(pos, buf)) co_return std::move(*now);
      waited_ = true;
    }
    c = free_chunk();
    if (c == nullptr) {
      // The budget is spent: one trip for this read alone.
      // Named before the co_await: g++ 12 destroys a capturing lambda
      // temporary inside a co_await expression at the wrong address.
      auto work = [source = source_, pos, buf] { return source->read_at(pos, buf); };
      auto direct = co_await rt::blocking(std::move(work));
      co_return direct;
    }
    start(ex, *c, pos);
  }
  std::size_t done = 0;
  while (c != nullptr && done < buf.size()) {
    if (c->reading) {
      // What is here now beats waiting for more.
      if (done > 0) break;
      auto got = co_await c->reading.wait();
      if (!got) {
        drop();
        co_return std::move(got).error();
      }
      c->got = std::min(*got, c->asked);
      if (c->got < c->asked) at_end_ = true;
    }
    std::uint64_t from = pos + done - c->offset;
    if (from >= c->got) break;  // the end of the file
    std::size_t n = std::min<std::size_t>(buf.size() - done,
                                          c->got - static_cast<std::size_t>(from));
    std::memcpy(buf.data() + done, c->buffer->span().data() + from, n);
    done += n;
    c = chunk_at(pos + done);
  }
  advance(ex, pos + done);
  co_return done;
}

}  // namespace tarn::dav
