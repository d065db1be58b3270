// SnowfallStream: the sans-I/O frame codec of an established tunnel.
//
// Frame: LEB128(L) | L bytes of one Noise transport message, whose
// plaintext is LEB128(N) followed by the N bytes compressed as a bare LZ4
// block. Frames are decrypted in the order they were sent: each direction
// has its own nonce counter, so a lost, repeated or reordered frame fails.
#pragma once

#include "tarn/base/result.hpp"
#include "tarn/tunnel/byte_buffer.hpp"
#include "tarn/tunnel/noise/transport_state.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace tarn::tunnel {

// The largest frame a receiver accepts: L must be 1 to 65534.
inline constexpr std::size_t MAX_FRAME_CIPHERTEXT = 65534;

// The largest block that always fits one frame, whatever its content:
// LEB128(N) plus LZ4's worst case for N bytes plus the tag stays within
// MAX_FRAME_CIPHERTEXT. Writers that want one frame per write (the HTTP/2
// layer) gather their output up to this size.
inline constexpr std::size_t MAX_FRAME_BLOCK = 65244;

// A peer may declare at most 255 bytes of output per compressed byte (the
// most an LZ4 block can expand) plus this much, and never more than the
// codec's largest block; more is refused before anything is allocated.
inline constexpr std::size_t DECLARED_SIZE_SLACK = 64;

// The LZ4 acceleration a new codec compresses with: the least effort at
// which encoding and decoding text costs no more CPU than passing
// incompressible bytes through, so that text is never the slower kind to
// move when the CPU is the limit. C and C++ headers, 128 MiB in frames of
// the HTTP/2 layer's size, one core of an idle machine, encode plus decode
// per GB of text: 0.78 s at 256 against 0.82 s for random bytes, 0.86 s at
// 128 and 1.0 s at 64. Text still shrinks to 0.70 of its size (0.59 at
// 128, 0.20 at 1). Every peer reads any LZ4 block, so this is the sender's
// choice alone; the encrypted stream raises the effort while its thread has
// time to spare (compression_effort.hpp).
inline constexpr int DEFAULT_LZ4_ACCELERATION = 256;

class SnowfallStream {
 public:
  // Takes over the connection's transport state. A received frame may
  // declare at most `max_block` bytes: both ends' encoders never write a
  // larger block than MAX_FRAME_BLOCK, so a larger declared size can only
  // come from a peer that wants us to hold memory for it.
  explicit SnowfallStream(noise::TransportState transport, std::size_t max_block = MAX_FRAME_BLOCK);
  SnowfallStream(SnowfallStream&&) noexcept;
  SnowfallStream& operator=(SnowfallStream&&) noexcept;
  ~SnowfallStream();

  // Appends exactly one frame carrying `block` to `out`. `block` must be at
  // most MAX_FRAME_BLOCK bytes. Fails with "failed to encrypt compressed
  // data" (the Noise error behind it) when the block does not fit a frame or
  // the sending nonces are used up; the connection cannot go on after that.
  Result<void> encode(std::span<const std::uint8_t> block, ByteBuffer& out);

  struct Decoded {
    // False: need more bytes (nothing consumed; room for the rest of a
    // partly received frame has been reserved in the input buffer).
    bool has_chunk = false;
    // The frame's N bytes: the front of `direct` when they fitted there,
    // otherwise the codec's own buffer, valid until the next decode,
    // finish or release_chunk call (encoding does not touch it).
    std::span<const std::uint8_t> chunk;
    bool in_direct = false;
  };

  // Decodes one frame from the front of `in` and consumes its bytes. The
  // ciphertext is decrypted in place inside `in`. Errors (all invalid data
  // unless said otherwise): "length overflowed", "length is zero", "length
  // exceeds 65535", the Noise error of a failed decryption, an invalid or
  // (unexpected end of data) cut-short size header, "declared size too
  // large", "empty lz4 block", "malformed lz4 block" (also a block that
  // would produce more than N bytes) and "lz4 block shorter than declared
  // size". After an error the codec must not be used again.
  //
  // A block that fits `direct` is decompressed straight into it, which
  // saves the reader a copy.
  Result<Decoded> decode(ByteBuffer& in, std::span<std::uint8_t> direct = {});

  // Like decode, once the peer has ended its direction: when decode needs
  // more, an empty buffer is the clean end (no chunk) and a non-empty one
  // the error "bytes remaining on stream".
  Result<Decoded> finish(ByteBuffer& in, std::span<std::uint8_t> direct = {});

  // Frees the buffer of a chunk that did not go to the reader's buffer,
  // once the reader has taken all of it. A connection holds it only while
  // a chunk is handed out, not for as long as it stays idle.
  void release_chunk();
  // Bytes held for chunks, for tests.
  std::size_t chunk_capacity() const { return plain_capacity_; }

  // LZ4's acceleration (1 = its default effort; higher is faster and
  // compresses less).
  void set_acceleration(int acceleration) { acceleration_ = acceleration; }
  int acceleration() const { return acceleration_; }

  noise::TransportState& transport() { return transport_; }

 private:
  // The size header and LZ4 block of a decrypted frame.
  Result<Decoded> unpack(std::span<const std::uint8_t> plaintext, std::span<std::uint8_t> direct);

  noise::TransportState transport_;
  // Encoding: LEB128(N) and the LZ4 block, before encryption.
  std::unique_ptr<std::uint8_t[]> compressed_;
  // Decoding: the decompressed block handed out as the chunk, unless it
  // went straight into the reader's buffer.
  std::unique_ptr<std::uint8_t[]> plain_;
  std::size_t plain_capacity_ = 0;
  std::size_t max_block_;
  std::unique_ptr<std::uint8_t[]> lz4_state_;
  int acceleration_ = DEFAULT_LZ4_ACCELERATION;
};

}  // namespace tarn::tunnel
