// The byte stream an HTTP/2 connection runs over, and an adapter that fits
// any Asio AsyncReadStream + AsyncWriteStream to it.
//
// The connection keeps at most one read and one write in flight at a time,
// both resumed on the connection's strand, which is what a socket (or a
// stream layered on one) allows.
#pragma once

#include "tarn/base/result.hpp"
#include "tarn/base/runtime.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/error_code.hpp>

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>

namespace tarn::http2 {

class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // Reads at least one byte into buf; 0 means the peer ended the stream.
  virtual Task<Result<std::size_t>> read_some(std::span<std::uint8_t> buf) = 0;
  // Writes all of buf (a stream may hold it back until flush()).
  virtual Task<Result<void>> write(std::span<const std::uint8_t> buf) = 0;
  // Sends whatever earlier writes left buffered.
  virtual Task<Result<void>> flush() = 0;
  // Flushes and ends the sending direction.
  virtual Task<Result<void>> shutdown() = 0;
  // Makes a pending read or write complete at once (with an error).
  virtual void cancel() = 0;
};

namespace detail {

template <class S>
concept HasAsyncFlush = requires(S& s) {
  s.async_flush(asio::as_tuple(asio::use_awaitable));
};
template <class S>
concept HasAsyncShutdown = requires(S& s) {
  s.async_shutdown(asio::as_tuple(asio::use_awaitable));
};
template <class S>
concept HasSocketShutdown = requires(S& s, boost::system::error_code& ec) {
  s.shutdown(asio::socket_base::shutdown_send, ec);
};
template <class S>
concept HasCancel = requires(S& s, boost::system::error_code& ec) {
  s.cancel(ec);
};
template <class S>
concept HasLowestLayer = requires(S& s, boost::system::error_code& ec) {
  s.lowest_layer().cancel(ec);
};
template <class S>
concept HasNextLayer = requires(S& s, boost::system::error_code& ec) {
  s.next_layer().cancel(ec);
};

// A stream that can do its work at once where its socket allows (read,
// write and flush without waiting, saying would_block otherwise) and lets
// its caller wait for the socket itself.
template <class S>
concept HasNowOps = requires(S& s, std::span<std::uint8_t> in, std::span<const std::uint8_t> out,
                             boost::system::error_code& ec) {
  { s.read_some_now(in, ec) } -> std::same_as<std::size_t>;
  { s.write_now(out, ec) } -> std::same_as<std::size_t>;
  s.flush_now(ec);
  s.next_layer().async_wait(asio::socket_base::wait_read, asio::as_tuple(asio::use_awaitable));
};

// Adapts a concrete Asio stream; flush and shutdown use the stream's own
// operations when it has them (async_flush, async_shutdown, or a socket's
// shutdown of the sending direction).
template <class S>
class AsioByteStream final : public ByteStream {
 public:
  explicit AsioByteStream(S stream) : s_(std::move(stream)) {}

  Task<Result<std::size_t>> read_some(std::span<std::uint8_t> buf) override {
    if (read_cancelled_) co_return io_error(asio::error::operation_aborted);
    if constexpr (HasNowOps<S>) {
      // What is there already is taken at once: a completion handed
      // through the executor costs a thread wake-up per frame.
      for (;;) {
        boost::system::error_code ec;
        std::size_t n = s_.read_some_now(buf, ec);
        if (!ec) co_return n;
        if (ec == asio::error::eof) co_return std::size_t{0};
        if (ec != asio::error::would_block) co_return io_error(ec);
        // A wait that completed just before cancel() finds nothing to
        // abort; without this the read would wait again, for good.
        if (read_cancelled_) co_return io_error(asio::error::operation_aborted);
        TARN_CO_CHECK(co_await wait_socket(asio::socket_base::wait_read));
      }
    }
    auto [ec, n] = co_await s_.async_read_some(asio::buffer(buf.data(), buf.size()),
                                               asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::eof) co_return std::size_t{0};
    if (ec) co_return io_error(ec);
    co_return n;
  }

  Task<Result<void>> write(std::span<const std::uint8_t> buf) override {
    if constexpr (HasNowOps<S>) {
      while (true) {
        boost::system::error_code ec;
        buf = buf.subspan(s_.write_now(buf, ec));
        if (!ec) co_return ok();
        if (ec != asio::error::would_block) co_return io_error(ec);
        TARN_CO_CHECK(co_await wait_socket(asio::socket_base::wait_write));
      }
    }
    auto [ec, n] = co_await asio::async_write(s_, asio::buffer(buf.data(), buf.size()),
                                              asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) co_return io_error(ec);
    co_return ok();
  }

  Task<Result<void>> flush() override {
    if constexpr (HasNowOps<S>) {
      while (true) {
        boost::system::error_code ec;
        s_.flush_now(ec);
        if (!ec) co_return ok();
        if (ec != asio::error::would_block) co_return io_error(ec);
        TARN_CO_CHECK(co_await wait_socket(asio::socket_base::wait_write));
      }
    } else if constexpr (HasAsyncFlush<S>) {
      auto [ec] = co_await s_.async_flush(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return io_error(ec);
    }
    co_return ok();
  }

  Task<Result<void>> shutdown() override {
    if constexpr (HasAsyncShutdown<S>) {
      auto [ec] = co_await s_.async_shutdown(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return io_error(ec);
    } else {
      auto flushed = co_await flush();
      if (!flushed) co_return flushed;
      if constexpr (HasSocketShutdown<S>) {
        boost::system::error_code ec;
        s_.shutdown(asio::socket_base::shutdown_send, ec);
        if (ec) co_return io_error(ec);
      }
    }
    co_return ok();
  }

  void cancel() override {
    read_cancelled_ = true;
    boost::system::error_code ec;
    if constexpr (HasCancel<S>) {
      s_.cancel(ec);
    } else if constexpr (HasLowestLayer<S>) {
      s_.lowest_layer().cancel(ec);
    } else if constexpr (HasNextLayer<S>) {
      s_.next_layer().cancel(ec);
    }
  }

  S& get() { return s_; }

 private:
  Task<Result<void>> wait_socket(asio::socket_base::wait_type what) {
    auto [ec] = co_await s_.next_layer().async_wait(what, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return io_error(ec);
    co_return ok();
  }

  S s_;
  // Reads end at once from now on (writes do not: a shutdown after a
  // cancel still flushes, under a deadline of its own).
  bool read_cancelled_ = false;
};

}  // namespace detail

// Wraps a stream that meets Asio's AsyncReadStream and AsyncWriteStream
// requirements. The stream must also be cancellable (cancel(), or
// lowest_layer().cancel() or next_layer().cancel() for a layered stream), so
// that ending a connection never waits on a peer that stopped reading.
template <class S>
std::unique_ptr<ByteStream> make_byte_stream(S stream) {
  static_assert(detail::HasCancel<S> || detail::HasLowestLayer<S> || detail::HasNextLayer<S>,
                "the stream must be cancellable");
  return std::make_unique<detail::AsioByteStream<S>>(std::move(stream));
}

}  // namespace tarn::http2
