// What one HTTP/2 connection announces to its peer and how much memory it
// may hold. With the defaults a server connection measured about 40 KiB when
// idle and 0.8 MiB with one upload and one download stalled at their
// windows; however many streams stall, bodies take at most the connection
// window plus the body budget plus a minimal ring per open stream.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarn::http2 {

struct Settings {
  // SETTINGS_MAX_FRAME_SIZE announced to the peer (RFC 9113 section 6.5.2).
  std::uint32_t max_frame_size = 61440;
  // SETTINGS_INITIAL_WINDOW_SIZE: the most body bytes of one stream the peer
  // may send before the application has read them. Bounds the memory one
  // stream's unread body takes.
  std::uint32_t stream_window = 512 * 1024;
  // The connection's receive window: the most unread body bytes of all
  // streams together.
  std::uint32_t connection_window = 1024 * 1024;
  // SETTINGS_MAX_CONCURRENT_STREAMS announced by a server.
  std::uint32_t max_concurrent_streams = 100;
  // The most bytes handed to the byte stream in one write. Frames are
  // gathered up to this size; it must hold the largest DATA frame plus its
  // 9-byte header (a tunnel sets it to what one of its frames carries).
  std::size_t write_batch = 65536;
  // The buffer each read from the byte stream fills while streams are open,
  // and the smaller one an idle connection waits with.
  std::size_t read_buffer = 64 * 1024;
  std::size_t idle_read_buffer = 16 * 1024;
  // Bytes of an outgoing body read ahead of the peer's window, per stream at
  // most...
  std::size_t body_buffer = 128 * 1024;
  // ...and for all streams of the connection together: a stream that starts
  // sending gets at most half of what is left, and never less than
  // min_body_buffer.
  std::size_t body_budget = 1024 * 1024;
  std::size_t min_body_buffer = 16 * 1024;
  // The most bytes of header names and values one message may carry.
  std::size_t max_header_bytes = 64 * 1024;
};

}  // namespace tarn::http2
