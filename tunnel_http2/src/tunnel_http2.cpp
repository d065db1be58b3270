#include "tarn/tunnel_http2/tunnel_http2.hpp"

#include "tarn/tunnel/snowfall.hpp"

namespace tarn::tunnel_http2 {

http2::Settings settings(http2::Settings base) {
  base.write_batch = tunnel::MAX_FRAME_BLOCK;
  // Both ends announce the same largest frame. A body's buffer of whole
  // frames leaves in whole frames; 128 KiB went out as two of 61440 bytes
  // and one of 8192, a third more frames (tags, system calls, wake-ups of
  // the peer) for the same bytes.
  base.body_buffer = 2 * std::size_t(base.max_frame_size);
  return base;
}

http2::Settings daemon_settings() {
  http2::Settings base;
  base.max_frame_size = DAEMON_MAX_FRAME_SIZE;
  base.stream_window_most = DAEMON_STREAM_WINDOW_MOST;
  base.max_concurrent_streams = DAEMON_MAX_CONCURRENT_STREAMS;
  return settings(base);
}

http2::Settings computer_settings() {
  http2::Settings base;
  base.read_buffer = COMPUTER_READ_BUFFER;
  base.stream_window = COMPUTER_STREAM_WINDOW;
  base.connection_window = COMPUTER_CONNECTION_WINDOW;
  auto out = settings(base);
  out.body_buffer = COMPUTER_BODY_FRAMES * std::size_t(out.max_frame_size);
  out.body_budget = COMPUTER_BODY_BUDGET;
  return out;
}

std::unique_ptr<http2::ByteStream> byte_stream(tunnel::EncryptedTcpStream stream) {
  return http2::make_byte_stream(std::move(stream));
}

void set_no_delay(asio::ip::tcp::socket& socket) {
  // Passing an error_code makes a failed set_option return instead of throw.
  boost::system::error_code ignored;
  socket.set_option(asio::ip::tcp::no_delay(true), ignored);
}

Result<void> set_liveness(asio::ip::tcp::socket& socket, const platform::TcpLiveness& liveness) {
  return platform::set_tcp_liveness(socket.native_handle(), liveness);
}

}  // namespace tarn::tunnel_http2
