#include "tarn/tunnel/snowfall.hpp"

#include "tarn/tunnel/leb128.hpp"
#include "tarn/tunnel/stream_error.hpp"

#include <lz4.h>

#include <algorithm>

namespace tarn::tunnel {

namespace {

// Worst-case ciphertext of a block: size header, incompressible LZ4 body and tag, without the
// outer length. For 1000 bytes that is 2 + (1000 + 3 + 16) + 16 = 1037.
constexpr std::size_t frame_size_for(std::size_t block) {
  return leb128_size(block) + LZ4_COMPRESSBOUND(block) + noise::TAGLEN;
}
static_assert(frame_size_for(MAX_FRAME_BLOCK) <= MAX_FRAME_CIPHERTEXT &&
                  frame_size_for(MAX_FRAME_BLOCK + 1) > MAX_FRAME_CIPHERTEXT,
              "MAX_FRAME_BLOCK is the largest block whose worst case fits a frame");

// Room for LEB128(N) and the LZ4 block of any block a frame can carry.
constexpr std::size_t COMPRESSED_CAPACITY = noise::MAX_MESSAGE_LEN;

// A failure of the codec: its text and kind as the stream reports it, and
// its code beside them.
Error failure(StreamErrc code) { return stream_error(make_error_code(code)); }

}  // namespace

// `max_block` limits the size a received frame may declare; encode() goes by MAX_FRAME_BLOCK
// instead. The buffers may start uninitialised because encode() fills them before they are read.
SnowfallStream::SnowfallStream(noise::TransportState transport, std::size_t max_block)
    : transport_(std::move(transport)),
      compressed_(std::make_unique_for_overwrite<std::uint8_t[]>(COMPRESSED_CAPACITY)),
      max_block_(max_block),
      lz4_state_(std::make_unique_for_overwrite<std::uint8_t[]>(
          static_cast<std::size_t>(LZ4_sizeofState()))) {}

SnowfallStream::SnowfallStream(SnowfallStream&&) noexcept = default;
SnowfallStream& SnowfallStream::operator=(SnowfallStream&&) noexcept = default;
SnowfallStream::~SnowfallStream() = default;

Result<void> SnowfallStream::encode(std::span<const std::uint8_t> block, ByteBuffer& out) {
  if (block.size() > MAX_FRAME_BLOCK) {
    return with_stream_code(
        Error::msg("message too long").context("failed to encrypt compressed data"),
        StreamErrc::encrypt_failed);
  }
  std::size_t header = leb128_encode(block.size(), compressed_.get());
  static const char nothing = 0;
  const char* src = block.empty() ? &nothing : reinterpret_cast<const char*>(block.data());
  int body = LZ4_compress_fast_extState(lz4_state_.get(), src,
                                        reinterpret_cast<char*>(compressed_.get() + header),
                                        static_cast<int>(block.size()),
                                        static_cast<int>(COMPRESSED_CAPACITY - header),
                                        acceleration_);
  if (body <= 0) return Error::msg("failed to compress block");

  std::size_t plain_len = header + static_cast<std::size_t>(body);
  std::size_t cipher_len = plain_len + noise::TAGLEN;
  std::size_t prefix = leb128_size(cipher_len);
  auto room = out.prepare(prefix + cipher_len);
  leb128_encode(cipher_len, room.data());
  auto sealed = transport_.write_message(std::span(compressed_.get(), plain_len),
                                         room.subspan(prefix, cipher_len));
  if (!sealed) {
    return with_stream_code(std::move(sealed).error().context("failed to encrypt compressed data"),
                            StreamErrc::encrypt_failed);
  }
  out.commit(prefix + cipher_len);
  return {};
}

Result<SnowfallStream::Decoded> SnowfallStream::decode(ByteBuffer& in,
                                                       std::span<std::uint8_t> direct) {
  auto data = in.data();
  Leb128 prefix = leb128_decode(data.first(std::min(data.size(), LEB128_MAX_BYTES)));
  if (prefix.status == Leb128::Status::Incomplete) return Decoded{};
  if (prefix.status == Leb128::Status::Overflow) return failure(StreamErrc::length_overflowed);
  if (prefix.value == 0) return failure(StreamErrc::length_is_zero);
  if (prefix.value > MAX_FRAME_CIPHERTEXT) return failure(StreamErrc::length_exceeds);
  std::size_t total = prefix.length + static_cast<std::size_t>(prefix.value);
  if (data.size() < total) {
    in.reserve(total);
    return Decoded{};
  }

  // From here on the frame is consumed whatever happens.
  struct Consume {
    ByteBuffer& in;
    std::size_t n;
    ~Consume() { in.consume(n); }
  } consume{in, total};

  auto cipher = data.subspan(prefix.length, static_cast<std::size_t>(prefix.value));
  auto opened = transport_.read_message(cipher, cipher);
  if (!opened) {
    // The cipher refuses a counter at its end before it looks at the bytes,
    // and a failed frame leaves the counter where it was.
    bool exhausted = transport_.receiving().nonce() == noise::CipherState::MAX_NONCE;
    return with_stream_code(Error::custom(ErrorKind::InvalidData, opened.error().message()),
                            exhausted ? StreamErrc::nonce_exhausted
                                      : StreamErrc::decryption_failed);
  }
  return unpack(cipher.first(*opened), direct);
}

Result<SnowfallStream::Decoded> SnowfallStream::unpack(std::span<const std::uint8_t> plaintext,
                                                       std::span<std::uint8_t> direct) {
  Leb128 header = leb128_decode(plaintext.first(std::min(plaintext.size(), LEB128_MAX_BYTES)));
  if (header.status == Leb128::Status::Overflow) {
    return with_stream_code(Error::of_kind(ErrorKind::InvalidData),
                            StreamErrc::invalid_size_header);
  }
  if (header.status == Leb128::Status::Incomplete) {
    return with_stream_code(Error::of_kind(ErrorKind::UnexpectedEof),
                            StreamErrc::truncated_size_header);
  }
  auto body = plaintext.subspan(header.length);
  if (header.value > max_block_ ||
      header.value > 255 * static_cast<std::uint64_t>(body.size()) + DECLARED_SIZE_SLACK) {
    return failure(StreamErrc::declared_size_too_large);
  }
  if (body.empty()) return failure(StreamErrc::empty_block);
  auto n = static_cast<std::size_t>(header.value);

  bool in_direct = n > 0 && n <= direct.size();
  // Made on need, just large enough: a reader whose buffers take whole
  // blocks never needs it, and release_chunk() frees it again.
  if (!in_direct && n > plain_capacity_) {
    release_chunk();
    plain_ = std::make_unique_for_overwrite<std::uint8_t[]>(n);
    plain_capacity_ = n;
  }
  std::uint8_t none[1];
  std::uint8_t* out = in_direct ? direct.data() : n == 0 ? none : plain_.get();
  int produced = LZ4_decompress_safe(reinterpret_cast<const char*>(body.data()),
                                     reinterpret_cast<char*>(out), static_cast<int>(body.size()),
                                     static_cast<int>(n));
  if (produced < 0) return failure(StreamErrc::malformed_block);
  if (static_cast<std::size_t>(produced) != n) return failure(StreamErrc::short_block);
  if (n == 0) return Decoded{true, {}, false};
  return Decoded{true, std::span<const std::uint8_t>(out, n), in_direct};
}

// Invalidates a chunk that unpack() left in plain_. The capacity must go to 0 with it, or the next
// unpack() would write through a null pointer.
void SnowfallStream::release_chunk() {
  plain_.reset();
  plain_capacity_ = 0;
}

Result<SnowfallStream::Decoded> SnowfallStream::finish(ByteBuffer& in,
                                                       std::span<std::uint8_t> direct) {
  TARN_TRY(Decoded decoded, decode(in, direct));
  if (!decoded.has_chunk && !in.empty()) {
    return failure(StreamErrc::bytes_remaining);
  }
  return decoded;
}

}  // namespace tarn::tunnel
