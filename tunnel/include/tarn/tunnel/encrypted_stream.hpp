// EncryptedTcpStream: a TCP socket whose tunnel handshake is done, as an
// ordinary byte stream. Writes leave as snowfall frames, reads return the
// plaintext of the frames that arrive.
//
// It meets Asio's AsyncReadStream and AsyncWriteStream requirements, so
// Beast and the HTTP/2 layer use it like a socket, with any completion
// token (callbacks, asio::use_awaitable, ...). As with a socket, one read
// and one write-side operation (write, flush or shutdown) may be
// outstanding at a time, and they may overlap.
//
// Besides read and write it has async_flush and async_shutdown, in the
// same async_ form, completing with void(boost::system::error_code).
//
// Errors: socket errors as they are; the codec's and the stream's own as
// StreamErrc codes (stream_error() turns either into a tarn::Error). The
// peer ending its direction on a frame boundary is asio::error::eof, on
// every read from then on; inside a frame it is "bytes remaining on
// stream".
#pragma once

#include "tarn/base/runtime.hpp"
#include "tarn/tunnel/byte_buffer.hpp"
#include "tarn/tunnel/compression_effort.hpp"
#include "tarn/tunnel/noise/transport_state.hpp"
#include "tarn/tunnel/snowfall.hpp"
#include "tarn/tunnel/stream_error.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <utility>

namespace tarn::tunnel {

// Frames wait in the write buffer until a write finds at least this many
// bytes there (or until a flush): small writes leave together. The
// stream's owner may set a larger limit (set_write_limit).
inline constexpr std::size_t WRITE_BUFFER_LIMIT = 8192;
// The read buffer's first room; it grows to hold one whole frame, and goes
// back to this size when it is empty and the socket has nothing more.
inline constexpr std::size_t READ_BUFFER_INITIAL = 8192;

namespace detail {
template <class Buffers>
struct ReadOp;
template <class Buffers>
struct WriteOp;
struct FlushOp;
}  // namespace detail

class EncryptedTcpStream {
 public:
  using executor_type = asio::ip::tcp::socket::executor_type;
  using next_layer_type = asio::ip::tcp::socket;

  // Takes over the socket and the transport state of its handshake.
  EncryptedTcpStream(asio::ip::tcp::socket socket, noise::TransportState transport);
  EncryptedTcpStream(EncryptedTcpStream&&) noexcept = default;
  EncryptedTcpStream& operator=(EncryptedTcpStream&&) noexcept = default;

  executor_type get_executor() noexcept { return socket_.get_executor(); }
  asio::ip::tcp::socket& next_layer() { return socket_; }
  const asio::ip::tcp::socket& next_layer() const { return socket_; }
  using lowest_layer_type = asio::ip::tcp::socket::lowest_layer_type;
  lowest_layer_type& lowest_layer() { return socket_.lowest_layer(); }

  // Reads plaintext into `buffers`: what is left of the current frame, or
  // the next frame's (frames that carry nothing are skipped). Completes at
  // once with 0 bytes for buffers without room.
  template <class MutableBufferSequence,
            class ReadToken = asio::default_completion_token_t<executor_type>>
  auto async_read_some(const MutableBufferSequence& buffers,
                       ReadToken&& token = asio::default_completion_token_t<executor_type>()) {
    return asio::async_compose<ReadToken, void(boost::system::error_code, std::size_t)>(
        detail::ReadOp<MutableBufferSequence>{this, buffers}, token, socket_);
  }

  // Accepts all of `buffers`: encodes them as frames of at most
  // MAX_FRAME_BLOCK bytes into the write buffer, first sending what waits
  // there whenever it holds the write limit or more. Frames may stay in
  // the buffer until a later write, a flush or a shutdown.
  template <class ConstBufferSequence,
            class WriteToken = asio::default_completion_token_t<executor_type>>
  auto async_write_some(const ConstBufferSequence& buffers,
                        WriteToken&& token = asio::default_completion_token_t<executor_type>()) {
    return asio::async_compose<WriteToken, void(boost::system::error_code, std::size_t)>(
        detail::WriteOp<ConstBufferSequence>{this, buffers}, token, socket_);
  }

  // Sends everything in the write buffer. A socket that takes 0 bytes fails
  // with StreamErrc::write_zero.
  template <class FlushToken = asio::default_completion_token_t<executor_type>>
  auto async_flush(FlushToken&& token = asio::default_completion_token_t<executor_type>());

  // Flushes, then shuts the socket's sending direction; the receiving one
  // stays open until the stream is dropped.
  template <class ShutdownToken = asio::default_completion_token_t<executor_type>>
  auto async_shutdown(ShutdownToken&& token = asio::default_completion_token_t<executor_type>());

  // The same work as the operations above, done at once as far as the
  // socket allows without waiting, for callers that wait for the socket
  // themselves (next_layer().async_wait). An operation that completes at
  // once then costs no trip through the executor. Each sets `ec` to
  // asio::error::would_block when it must wait; the one-read-and-one-write
  // rule above applies to them as well.
  //
  // read_some_now: plaintext as async_read_some gives it; asio::error::eof
  // at the peer's clean end.
  std::size_t read_some_now(std::span<std::uint8_t> buf, boost::system::error_code& ec);
  // write_now: encodes `data` as async_write_some does, sending what waits
  // in the write buffer first whenever it holds the write limit or more.
  // Returns how many bytes of `data` it took (all of them unless `ec` is
  // set); call again with the rest once the socket is writable.
  std::size_t write_now(std::span<const std::uint8_t> data, boost::system::error_code& ec);
  // flush_now: sends what waits in the write buffer.
  void flush_now(boost::system::error_code& ec);

  // Lets the read buffer grow to `bytes` while the socket holds more than
  // the buffer has room for (a read that filled its whole room), so that
  // one socket read takes several frames: a download then costs a quarter
  // of the reads. It still goes back to its first room on a quiet socket.
  // Left alone, it grows to one whole frame and no further, which is what a
  // side with many connections and little memory wants.
  void set_read_most(std::size_t bytes) { read_most_ = bytes; }
  // The write limit (WRITE_BUFFER_LIMIT unless set): a bulk writer with
  // memory to spare sends several frames per system call, and wakes its
  // peer once for them. Frames still leave at every flush, so a writer
  // that flushes whenever it has nothing more keeps its latency.
  void set_write_limit(std::size_t bytes) { write_limit_ = bytes; }

  // The codec, for tests.
  SnowfallStream& codec() { return codec_; }
  // How hard the sending direction compresses.
  const CompressionEffort& effort() const { return effort_; }
  // Room held for received bytes, for tests.
  std::size_t read_capacity() const { return read_buffer_.capacity(); }
  std::size_t pending_write_bytes() const { return write_buffer_.size(); }

 private:
  template <class Buffers>
  friend struct detail::ReadOp;
  template <class Buffers>
  friend struct detail::WriteOp;
  friend struct detail::FlushOp;

  enum class ReadStep { Deliver, Delivered, End, Fail, NeedSocket };
  // Moves the read side on until there is plaintext to hand out, the end,
  // an error (in `ec`), or the socket must be read. A frame whose block
  // fits `direct` is decoded straight into it (Delivered, `n` bytes).
  ReadStep next_chunk(std::span<std::uint8_t> direct, boost::system::error_code& ec,
                      std::size_t& n);
  std::span<const std::uint8_t> unread() const {
    return chunk_.subspan(std::min(chunk_read_, chunk_.size()));
  }
  void mark_read(std::size_t n);
  // Room in the read buffer for the next socket read, and its outcome.
  std::span<std::uint8_t> read_room();
  void socket_read_done(const boost::system::error_code& ec, std::size_t n);

  boost::system::error_code encode(std::span<const std::uint8_t> block);
  std::span<std::uint8_t> gather_room();
  // One socket write of the write buffer; the operation resumes with its
  // outcome, which drained() applies.
  template <class Handler>
  void drain(Handler&& handler) {
    auto bytes = write_buffer_.data();
    socket_.async_write_some(asio::buffer(bytes.data(), bytes.size()),
                             std::forward<Handler>(handler));
  }
  boost::system::error_code drained(const boost::system::error_code& ec, std::size_t n);
  // Sends the write buffer while the socket takes it without waiting.
  void drain_now(boost::system::error_code& ec);
  void make_non_blocking(boost::system::error_code& ec);

  asio::ip::tcp::socket socket_;
  SnowfallStream codec_;
  CompressionEffort effort_{EffortSample::now()};
  ByteBuffer read_buffer_{READ_BUFFER_INITIAL};
  ByteBuffer write_buffer_{WRITE_BUFFER_LIMIT};
  // Where writes made of several buffers are gathered into one block.
  std::unique_ptr<std::uint8_t[]> gather_;
  std::span<const std::uint8_t> chunk_;
  std::size_t chunk_read_ = 0;
  boost::system::error_code read_error_;
  boost::system::error_code write_error_;
  std::size_t read_most_ = 0;
  std::size_t write_limit_ = WRITE_BUFFER_LIMIT;
  std::size_t read_room_ = 0;  // room offered to the last socket read
  bool read_filled_ = false;   // and it took all of it
  bool end_of_stream_ = false;
  bool readable_ = false;
  bool non_blocking_ = false;
};

namespace detail {

// Where an operation is: not waited yet, waiting on the socket (or has
// waited), or finished without waiting and posted to its handler's
// executor, so the handler never runs inside the initiating call.
enum class OpState { Start, Waited, Posted };

template <class Buffers>
struct ReadOp {
  EncryptedTcpStream* s;
  Buffers buffers;
  OpState state = OpState::Start;
  boost::system::error_code result_ec{};
  std::size_t result_n = 0;

  template <class Self>
  void operator()(Self& self, boost::system::error_code ec = {}, std::size_t n = 0) {
    if (state == OpState::Posted) return self.complete(result_ec, result_n);
    if (state == OpState::Waited) {
      s->socket_read_done(ec, n);
      if (ec && ec != asio::error::eof) return self.complete(ec, 0);
    }
    if (asio::buffer_size(buffers) == 0) return finish(self, {}, 0);
    boost::system::error_code err;
    std::size_t got = 0;
    asio::mutable_buffer first = *asio::buffer_sequence_begin(buffers);
    std::span<std::uint8_t> direct(static_cast<std::uint8_t*>(first.data()), first.size());
    switch (s->next_chunk(direct, err, got)) {
      case EncryptedTcpStream::ReadStep::Delivered: return finish(self, {}, got);
      case EncryptedTcpStream::ReadStep::Deliver: {
        auto from = s->unread();
        std::size_t copied = asio::buffer_copy(buffers, asio::buffer(from.data(), from.size()));
        s->mark_read(copied);
        return finish(self, {}, copied);
      }
      case EncryptedTcpStream::ReadStep::End: return finish(self, asio::error::eof, 0);
      case EncryptedTcpStream::ReadStep::Fail: return finish(self, err, 0);
      case EncryptedTcpStream::ReadStep::NeedSocket: {
        state = OpState::Waited;
        auto room = s->read_room();
        s->socket_.async_read_some(asio::buffer(room.data(), room.size()), std::move(self));
        return;
      }
    }
  }

  template <class Self>
  void finish(Self& self, boost::system::error_code ec, std::size_t n) {
    if (state == OpState::Waited) return self.complete(ec, n);
    state = OpState::Posted;
    result_ec = ec;
    result_n = n;
    asio::post(std::move(self));
  }
};

template <class Buffers>
struct WriteOp {
  EncryptedTcpStream* s;
  Buffers buffers;
  OpState state = OpState::Start;
  std::size_t total = asio::buffer_size(buffers);
  std::size_t done = 0;
  bool flushing = false;
  boost::system::error_code result_ec{};
  std::size_t result_n = 0;

  template <class Self>
  void operator()(Self& self, boost::system::error_code ec = {}, std::size_t n = 0) {
    if (state == OpState::Posted) return self.complete(result_ec, result_n);
    if (state == OpState::Waited) {
      if (auto err = s->drained(ec, n)) return self.complete(err, 0);
    }
    while (true) {
      // A flush, once started, empties the whole buffer.
      if (flushing || (done < total && s->write_buffer_.size() >= s->write_limit_)) {
        flushing = !s->write_buffer_.empty();
        if (flushing) {
          state = OpState::Waited;
          return s->drain(std::move(self));
        }
      }
      if (done == total) return finish(self, {}, total);
      std::size_t len = std::min(total - done, MAX_FRAME_BLOCK);
      if (auto err = s->encode(piece(len))) return finish(self, err, 0);
      done += len;
    }
  }

  // The next `len` bytes of the buffers, gathered into one block when they
  // span several buffers.
  std::span<const std::uint8_t> piece(std::size_t len) {
    std::size_t skip = done;
    auto it = asio::buffer_sequence_begin(buffers);
    for (;; ++it) {
      asio::const_buffer b(*it);
      if (skip < b.size()) break;
      skip -= b.size();
    }
    asio::const_buffer first(*it);
    const auto* start = static_cast<const std::uint8_t*>(first.data()) + skip;
    if (first.size() - skip >= len) return {start, len};
    std::uint8_t* out = s->gather_room().data();
    for (std::size_t got = 0; got < len; ++it, skip = 0) {
      asio::const_buffer b(*it);
      std::size_t take = std::min(b.size() - skip, len - got);
      if (take == 0) continue;
      std::memcpy(out + got, static_cast<const std::uint8_t*>(b.data()) + skip, take);
      got += take;
    }
    return {out, len};
  }

  template <class Self>
  void finish(Self& self, boost::system::error_code ec, std::size_t n) {
    if (state == OpState::Waited) return self.complete(ec, n);
    state = OpState::Posted;
    result_ec = ec;
    result_n = n;
    asio::post(std::move(self));
  }
};

struct FlushOp {
  EncryptedTcpStream* s;
  bool shutdown;
  OpState state = OpState::Start;
  boost::system::error_code result_ec{};

  template <class Self>
  void operator()(Self& self, boost::system::error_code ec = {}, std::size_t n = 0) {
    if (state == OpState::Posted) return self.complete(result_ec);
    if (state == OpState::Waited) {
      if (auto err = s->drained(ec, n)) return self.complete(err);
    }
    if (!s->write_buffer_.empty()) {
      state = OpState::Waited;
      return s->drain(std::move(self));
    }
    boost::system::error_code err;
    if (shutdown) s->socket_.shutdown(asio::socket_base::shutdown_send, err);
    if (state == OpState::Waited) return self.complete(err);
    state = OpState::Posted;
    result_ec = err;
    asio::post(std::move(self));
  }
};

}  // namespace detail

template <class FlushToken>
auto EncryptedTcpStream::async_flush(FlushToken&& token) {
  return asio::async_compose<FlushToken, void(boost::system::error_code)>(
      detail::FlushOp{this, false}, token, socket_);
}

template <class ShutdownToken>
auto EncryptedTcpStream::async_shutdown(ShutdownToken&& token) {
  return asio::async_compose<ShutdownToken, void(boost::system::error_code)>(
      detail::FlushOp{this, true}, token, socket_);
}

}  // namespace tarn::tunnel
