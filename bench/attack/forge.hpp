// The attacker's bytes, made by hand where a well-behaved client would never
// write them: a size prefix that claims more than follows, a snowfall frame
// that declares far more than the tunnel's encoder ever puts in one, and
// HTTP/2 frames (a reader that never opens its window, padding the daemon
// must skip).
#pragma once

#include "tarn/base/result.hpp"
#include "tarn/tunnel/noise/transport_state.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace tarn::bench::forge {

using Bytes = std::vector<std::uint8_t>;

// A fresh tunnel opening followed by the scrambled size prefix of a first
// handshake message of `claimed` bytes, none of which are sent.
Result<Bytes> opening_with_claim(std::size_t claimed);

// The client connection preface and an empty SETTINGS frame, or one that
// sets SETTINGS_INITIAL_WINDOW_SIZE to `window`.
Bytes preface(std::optional<std::uint32_t> window = std::nullopt);
Bytes settings_ack();

// One frame header.
void frame_header(Bytes& out, std::size_t length, std::uint8_t type, std::uint8_t flags,
                  std::uint32_t stream);

// A HEADERS frame (END_STREAM, END_HEADERS) asking for GET `path`.
void get_headers(Bytes& out, std::uint32_t stream, std::string_view path);

// RST_STREAM with CANCEL, and a WINDOW_UPDATE.
void rst_stream(Bytes& out, std::uint32_t stream);
void window_update(Bytes& out, std::uint32_t stream, std::uint32_t increment);
// A PING (not an acknowledgement) carrying `opaque`.
void ping(Bytes& out, std::uint64_t opaque);

// Frames of an extension type the receiver must skip, `size` bytes in all
// (at least 9).
void padding_frames(Bytes& out, std::size_t size);

// The LEB128 size header and LZ4 block of a frame whose block decompresses
// to `plain`. Fails when the compressed block does not fit one frame.
Result<Bytes> compress_block(std::span<const std::uint8_t> plain);

// Encrypts `frame_plaintext` (what compress_block made) as the next frame
// of `transport`: LEB128(L) and the L bytes of the Noise message.
Result<Bytes> seal_frame(tunnel::noise::TransportState& transport,
                         std::span<const std::uint8_t> frame_plaintext);

// Reads HTTP/2 frames off a byte stream as they arrive, for counting what
// the server answered.
class FrameReader {
 public:
  struct Frame {
    std::uint8_t type;
    std::uint8_t flags;
    std::uint32_t stream;
    std::span<const std::uint8_t> payload;
  };
  void feed(std::span<const std::uint8_t> bytes) {
    buf_.insert(buf_.end(), bytes.begin(), bytes.end());
  }
  // The next whole frame, valid until the next call.
  std::optional<Frame> next();

 private:
  Bytes buf_;
  std::size_t pos_ = 0;
};

inline constexpr std::uint8_t kData = 0, kHeaders = 1, kRstStream = 3, kSettings = 4, kPing = 6,
                              kGoaway = 7;

}  // namespace tarn::bench::forge
