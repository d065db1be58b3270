#include "tarn/tunnel/encrypted_stream.hpp"

#include <algorithm>
#include <cstring>

namespace tarn::tunnel {

EncryptedTcpStream::EncryptedTcpStream(asio::ip::tcp::socket socket,
                                       noise::TransportState transport)
    : socket_(std::move(socket)), codec_(std::move(transport)) {
  codec_.set_acceleration(effort_.acceleration());
}

EncryptedTcpStream::ReadStep EncryptedTcpStream::next_chunk(std::span<std::uint8_t> direct,
                                                            boost::system::error_code& ec,
                                                            std::size_t& n) {
  if (!unread().empty()) return ReadStep::Deliver;
  if (read_error_) {
    ec = read_error_;
    return ReadStep::Fail;
  }
  while (readable_) {
    auto decoded = end_of_stream_ ? codec_.finish(read_buffer_, direct)
                                  : codec_.decode(read_buffer_, direct);
    if (!decoded) {
      // The codec cannot go on after an error: every later read gets it.
      ec = read_error_ = stream_code_of(decoded.error());
      return ReadStep::Fail;
    }
    if (decoded->has_chunk && decoded->in_direct) {
      n = decoded->chunk.size();
      return ReadStep::Delivered;
    }
    if (decoded->has_chunk) {
      chunk_ = decoded->chunk;
      chunk_read_ = 0;
      if (!chunk_.empty()) return ReadStep::Deliver;
      continue;
    }
    if (end_of_stream_) return ReadStep::End;
    readable_ = false;
  }
  return ReadStep::NeedSocket;
}

void EncryptedTcpStream::mark_read(std::size_t n) {
  chunk_read_ += n;
  if (chunk_read_ < chunk_.size()) return;
  chunk_ = {};
  chunk_read_ = 0;
  codec_.release_chunk();
}

std::span<std::uint8_t> EncryptedTcpStream::read_room() {
  // A buffer that grew for large frames is given back when the peer has
  // gone quiet: it is empty and nothing waits on the socket. (Asking costs
  // one ioctl, and only after large frames.)
  if (read_buffer_.empty() && read_buffer_.capacity() > READ_BUFFER_INITIAL) {
    boost::system::error_code ec;
    if (socket_.available(ec) == 0) {
      read_buffer_.shrink_if_empty(READ_BUFFER_INITIAL);
      read_filled_ = false;
    }
  }
  if (read_filled_ && read_buffer_.capacity() < read_most_) read_buffer_.reserve(read_most_);
  auto room = read_buffer_.prepare(1);
  read_room_ = room.size();
  return room;
}

void EncryptedTcpStream::socket_read_done(const boost::system::error_code& ec, std::size_t n) {
  read_filled_ = !ec && n == read_room_;
  read_buffer_.commit(n);
  if (ec == asio::error::eof) end_of_stream_ = true;
  readable_ = !ec || end_of_stream_;
}

boost::system::error_code EncryptedTcpStream::encode(std::span<const std::uint8_t> block) {
  if (write_error_) return write_error_;
  auto done = codec_.encode(block, write_buffer_);
  // The sending nonce may or may not have moved: no later frame could be
  // decrypted by the peer, so the write side stays failed.
  if (!done) {
    write_error_ = make_error_code(StreamErrc::encrypt_failed);
    return write_error_;
  }
  if (effort_.add_block(block.size())) {
    effort_.end_window(EffortSample::now());
    codec_.set_acceleration(effort_.acceleration());
  }
  return {};
}

std::span<std::uint8_t> EncryptedTcpStream::gather_room() {
  if (!gather_) gather_ = std::make_unique_for_overwrite<std::uint8_t[]>(MAX_FRAME_BLOCK);
  return {gather_.get(), MAX_FRAME_BLOCK};
}

boost::system::error_code EncryptedTcpStream::drained(const boost::system::error_code& ec,
                                                      std::size_t n) {
  if (ec) return ec;
  if (n == 0) return make_error_code(StreamErrc::write_zero);
  write_buffer_.consume(n);
  return {};
}

void EncryptedTcpStream::make_non_blocking(boost::system::error_code& ec) {
  // Asio's own asynchronous operations work either way; its synchronous
  // ones would wait for the socket instead of saying would_block.
  if (!non_blocking_) {
    socket_.non_blocking(true, ec);
    non_blocking_ = !ec;
  }
}

std::size_t EncryptedTcpStream::read_some_now(std::span<std::uint8_t> buf,
                                              boost::system::error_code& ec) {
  ec = {};
  if (buf.empty()) return 0;
  for (;;) {
    std::size_t n = 0;
    switch (next_chunk(buf, ec, n)) {
      case ReadStep::Delivered: return n;
      case ReadStep::Deliver: {
        auto from = unread();
        n = std::min(from.size(), buf.size());
        std::memcpy(buf.data(), from.data(), n);
        mark_read(n);
        return n;
      }
      case ReadStep::End: ec = asio::error::eof; return 0;
      case ReadStep::Fail: return 0;
      case ReadStep::NeedSocket: break;
    }
    make_non_blocking(ec);
    if (ec) return 0;
    auto room = read_room();
    n = socket_.read_some(asio::buffer(room.data(), room.size()), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      ec = asio::error::would_block;
      return 0;
    }
    socket_read_done(ec, n);
    if (ec && ec != asio::error::eof) return 0;
    ec = {};
  }
}

void EncryptedTcpStream::drain_now(boost::system::error_code& ec) {
  make_non_blocking(ec);
  while (!ec && !write_buffer_.empty()) {
    auto bytes = write_buffer_.data();
    std::size_t n = socket_.write_some(asio::buffer(bytes.data(), bytes.size()), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      ec = asio::error::would_block;
      return;
    }
    ec = drained(ec, n);
  }
}

std::size_t EncryptedTcpStream::write_now(std::span<const std::uint8_t> data,
                                          boost::system::error_code& ec) {
  ec = {};
  std::size_t done = 0;
  while (done < data.size()) {
    if (write_buffer_.size() >= write_limit_) {
      drain_now(ec);
      if (ec) return done;
    }
    std::size_t len = std::min(data.size() - done, MAX_FRAME_BLOCK);
    if ((ec = encode(data.subspan(done, len)))) return done;
    done += len;
  }
  return done;
}

void EncryptedTcpStream::flush_now(boost::system::error_code& ec) {
  ec = {};
  drain_now(ec);
}

}  // namespace tarn::tunnel
