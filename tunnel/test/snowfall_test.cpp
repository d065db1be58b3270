// The frame codec: worked values, every error of its table, and decoding
// one byte at a time and in random splits.
#include "support.hpp"

#include "tarn/tunnel/leb128.hpp"
#include "tarn/tunnel/snowfall.hpp"
#include "tarn/tunnel/stream_error.hpp"

#include <gtest/gtest.h>

#include <lz4.h>

#include <random>

namespace tarn::tunnel {
namespace {

using test::Bytes;

// Runs a sender and a receiver codec against each other in memory, without sockets. Encoding
// compresses a block, puts its size in front, encrypts the two together and prefixes the
// ciphertext length; decoding undoes these steps and can be refused at each of them. Both ends
// count messages, so frames have to be decoded in the order they were sealed, and a test that
// needs counters at their start makes a fresh transport pair. Sealing a plaintext by hand uses the
// same sender state, so such frames can be mixed with encoded ones.
struct SnowfallTest : ::testing::Test {
  // Must stay declared above the two codecs: members are initialised in declaration order, and
  // both codecs move their half out of it.
  test::TransportPair pair = test::transport_pair();
  SnowfallStream sender{std::move(pair.initiator)};
  SnowfallStream receiver{std::move(pair.responder)};

  // Each call uses up one of the sender's nonces, so a frame made here and never decoded leaves
  // the receiver one behind for the next. EXPECT is used because ASSERT cannot return from a
  // function with a result.
  Bytes frame_of(const Bytes& block) {
    ByteBuffer out;
    EXPECT_TRUE(sender.encode(block, out));
    return Bytes(out.data().begin(), out.data().end());
  }

  // A frame whose plaintext is `plaintext`, sealed with the sender's
  // cipher state as the encoder would: for plaintexts the encoder never
  // makes.
  Bytes crafted(const Bytes& plaintext) {
    Bytes cipher(plaintext.size() + noise::TAGLEN);
    auto n = sender.transport().write_message(plaintext, cipher).value();
    Bytes out(LEB128_MAX_BYTES);
    // The length is written into the largest room a prefix can need, then the vector is cut to the
    // bytes used, so the ciphertext follows directly.
    out.resize(leb128_encode(n, out.data()));
    out.insert(out.end(), cipher.begin(), cipher.begin() + n);
    return out;
  }

  // The buffer dies on return, along with any bytes left behind the first frame. Callers can still
  // read the chunk, because without a direct buffer it lies in the receiver's own storage, until
  // that is released or reused.
  Result<SnowfallStream::Decoded> decode(const Bytes& wire) {
    ByteBuffer in;
    in.append(wire);
    return receiver.decode(in);
  }

  // The stream completes its operation with `code`, whatever the text.
  void expect_error(const Bytes& wire, ErrorKind kind, const std::string& text, StreamErrc code) {
    auto r = decode(wire);
    // This ends only the helper, before the error of a successful result is touched; the calling
    // test goes on.
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().kind(), kind) << text;
    EXPECT_EQ(r.error().message(), text);
    EXPECT_EQ(stream_code_of(r.error()), make_error_code(code)) << text;
  }
};

TEST_F(SnowfallTest, AnEmptyBlockIsANineteenByteFrame) {
  Bytes frame = frame_of({});
  ASSERT_EQ(frame.size(), 19u);
  // 0x12 is 18: one size byte, one LZ4 token and the 16-byte tag. The prefix itself is not
  // counted.
  EXPECT_EQ(frame[0], 0x12);
  Bytes plain(frame.size());
  // Reading through the transport skips size check and decompression, so the raw plaintext can be
  // compared.
  auto n = receiver.transport().read_message(std::span(frame).subspan(1), plain);
  ASSERT_TRUE(n);
  EXPECT_EQ(Bytes(plain.begin(), plain.begin() + *n), (Bytes{0x00, 0x00}));
}

TEST_F(SnowfallTest, HelloIsATwentyFourByteFrame) {
  Bytes frame = frame_of({0x68, 0x65, 0x6c, 0x6c, 0x6f});
  ASSERT_EQ(frame.size(), 24u);
  EXPECT_EQ(frame[0], 0x17);
  // Decoded by the codec, the frame gives back the word.
  auto copy = frame;
  auto r = decode(copy);
  ASSERT_TRUE(r && r->has_chunk);
  EXPECT_EQ(Bytes(r->chunk.begin(), r->chunk.end()), (Bytes{0x68, 0x65, 0x6c, 0x6c, 0x6f}));

  // And its plaintext is exactly size header and LZ4 block.
  test::TransportPair fresh = test::transport_pair();
  // The fixture's receiver has already counted one message, so a second look at a first frame
  // needs a pair whose counters stand at the start.
  SnowfallStream s(std::move(fresh.initiator));
  ByteBuffer out;
  ASSERT_TRUE(s.encode(Bytes{0x68, 0x65, 0x6c, 0x6c, 0x6f}, out));
  Bytes plain(32);
  auto n = fresh.responder.read_message(out.data().subspan(1), plain);
  ASSERT_TRUE(n);
  // 0x05 is the declared size. In the token 0x50 the high half says five literals follow and the
  // low half is unused, as the block ends without a match.
  EXPECT_EQ(Bytes(plain.begin(), plain.begin() + *n),
            (Bytes{0x05, 0x50, 0x68, 0x65, 0x6c, 0x6c, 0x6f}));
}

TEST_F(SnowfallTest, LengthPrefixErrorsComeBeforeAnyCiphertext) {
  // Each byte carries seven bits and a continuation flag, so ten of them go past 64 bits.
  expect_error(Bytes(10, 0xff), ErrorKind::InvalidData, "length overflowed",
               StreamErrc::length_overflowed);
  expect_error({0x00}, ErrorKind::InvalidData, "length is zero", StreamErrc::length_is_zero);
  // These bytes give 127 + 127 * 128 + 3 * 16384 = 65535, so that value is itself refused and
  // accepted lengths end below it.
  expect_error({0xff, 0xff, 0x03}, ErrorKind::InvalidData, "length exceeds 65535",
               StreamErrc::length_exceeds);
  // This is 1 << 28, a length that fits the integer but not a frame.
  expect_error({0x80, 0x80, 0x80, 0x80, 0x01}, ErrorKind::InvalidData, "length exceeds 65535",
               StreamErrc::length_exceeds);
  // Nine bytes hold 63 bits and the prefix could still end properly, so the decoder asks for more
  // input instead of failing, although the value is already far too large.
  auto nine = decode(Bytes(9, 0xff));
  ASSERT_TRUE(nine);
  EXPECT_FALSE(nine->has_chunk);
}

TEST_F(SnowfallTest, AFlippedBitFailsDecryption) {
  Bytes frame = frame_of({1, 2, 3});
  // Byte 0 is the length prefix, so byte 5 lies in the ciphertext and the frame is still read at
  // its proper length.
  frame[5] ^= 0x10;
  expect_error(frame, ErrorKind::InvalidData, "decryption failed", StreamErrc::decryption_failed);
}

TEST_F(SnowfallTest, AReceiverWhoseCounterRanOutRefusesEveryFrame) {
  Bytes frame = frame_of({1, 2, 3});
  // The frame itself is valid; only the receiver's counter is moved to its end. The refusal has
  // its own code, distinct from a failed decryption.
  receiver.transport().receiving().set_nonce(noise::CipherState::MAX_NONCE);
  expect_error(frame, ErrorKind::InvalidData, "nonce exhausted", StreamErrc::nonce_exhausted);
}

TEST_F(SnowfallTest, BadPlaintextsAreRefused) {
  struct Case {
    const char* name;
    Bytes plaintext;
    ErrorKind kind;
    std::string text;
    StreamErrc code;
  };
  Bytes overflow(10, 0xff);
  Case cases[] = {
      {"size header overflows", overflow, ErrorKind::InvalidData, "invalid data",
       StreamErrc::invalid_size_header},
      {"size header cut short",
       {0x85},
       ErrorKind::UnexpectedEof,
       "unexpected end of file",
       StreamErrc::truncated_size_header},
      {"empty plaintext",
       {},
       ErrorKind::UnexpectedEof,
       "unexpected end of file",
       StreamErrc::truncated_size_header},
      {"empty block", {0x00}, ErrorKind::InvalidData, "empty lz4 block", StreamErrc::empty_block},
      // 255 * 1 + 64 = 319 is the most one body byte may declare.
      {"declared size too large",
       {0xc0, 0x02, 0x00},
       ErrorKind::InvalidData,
       "declared size too large",
       StreamErrc::declared_size_too_large},
      {"malformed block",
       {0x05, 0x90, 0x01},
       ErrorKind::InvalidData,
       "malformed lz4 block",
       StreamErrc::malformed_block},
      {"block longer than declared",
       {0x02, 0x50, 1, 2, 3, 4, 5},
       ErrorKind::InvalidData,
       "malformed lz4 block",
       StreamErrc::malformed_block},
      {"block shorter than declared",
       {0x09, 0x50, 1, 2, 3, 4, 5},
       ErrorKind::InvalidData,
       "lz4 block shorter than declared size",
       StreamErrc::short_block},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_error(crafted(c.plaintext), c.kind, c.text, c.code);
  }
}

TEST_F(SnowfallTest, TheDeclaredSizeBoundAdmitsTheBestCompression) {
  // A block of one repeated byte is as compressible as LZ4 gets.
  for (std::size_t size : {std::size_t{300}, std::size_t{4000}, MAX_FRAME_BLOCK}) {
    Bytes same(size, 0);
    // The check that refuses 320 bytes from a one-byte body must not refuse honest runs, whose
    // ratio comes close to the same limit.
    auto r = decode(frame_of(same));
    ASSERT_TRUE(r && r->has_chunk) << size;
    EXPECT_EQ(Bytes(r->chunk.begin(), r->chunk.end()), same);
  }
}

TEST_F(SnowfallTest, BlocksThatFitTheReadersBufferAreDecodedIntoIt) {
  Bytes block = {1, 2, 3, 4, 5, 6, 7, 8};
  Bytes wire = frame_of(block);
  Bytes second = frame_of(block);
  wire.insert(wire.end(), second.begin(), second.end());
  ByteBuffer in;
  in.append(wire);
  Bytes exact(8), small(7);
  // A buffer of exactly the block's size counts as fitting, and the chunk then points into it.
  auto direct = receiver.decode(in, exact);
  ASSERT_TRUE(direct && direct->has_chunk);
  EXPECT_TRUE(direct->in_direct);
  EXPECT_EQ(direct->chunk.data(), exact.data());
  EXPECT_EQ(exact, block);
  // One byte short, so the whole block goes to the codec's own buffer and the reader's stays
  // untouched instead of being partly filled. This call also shows that the first one consumed
  // just its own frame.
  auto own = receiver.decode(in, small);
  ASSERT_TRUE(own && own->has_chunk);
  EXPECT_FALSE(own->in_direct);
  EXPECT_EQ(Bytes(own->chunk.begin(), own->chunk.end()), block);
  EXPECT_EQ(small, Bytes(7, 0));
}

// The plaintext of a frame that declares `n` bytes and carries an honest
// LZ4 block of n zeros: what a peer whose encoder had no block limit would
// send.
Bytes zeros_plaintext(std::size_t n) {
  // LZ4_compressBound gives the worst case for n bytes, so compression cannot run out of room and
  // the returned length is usable. Both LZ4 calls take an int, so n has to fit one.
  Bytes plain(LEB128_MAX_BYTES + static_cast<std::size_t>(LZ4_compressBound(int(n))));
  std::size_t header = leb128_encode(n, plain.data());
  Bytes zeros(n, 0);
  int body = LZ4_compress_default(reinterpret_cast<const char*>(zeros.data()),
                                  reinterpret_cast<char*>(plain.data() + header), int(n),
                                  int(plain.size() - header));
  plain.resize(header + static_cast<std::size_t>(body));
  return plain;
}

TEST_F(SnowfallTest, TheDeclaredSizeIsBoundByTheLargestBlockAFrameCarries) {
  // 15 MB of zeros compress to 59 kB, within 255 times the body: only the
  // block limit stops it.
  struct Case {
    std::size_t declared;
    bool accepted;
  };
  for (Case c :
       {Case{MAX_FRAME_BLOCK, true}, Case{MAX_FRAME_BLOCK + 1, false}, Case{15'000'000, false}}) {
    SCOPED_TRACE(c.declared);
    Bytes plain = zeros_plaintext(c.declared);
    ASSERT_LT(plain.size() + noise::TAGLEN, MAX_FRAME_CIPHERTEXT);
    auto r = decode(crafted(plain));
    if (c.accepted) {
      ASSERT_TRUE(r && r->has_chunk) << r.error().report();
      EXPECT_EQ(r->chunk.size(), c.declared);
      receiver.release_chunk();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), ErrorKind::InvalidData);
      EXPECT_EQ(r.error().message(), "declared size too large");
      EXPECT_EQ(receiver.chunk_capacity(), 0u);
    }
  }
  // The limit is the codec's: a smaller one holds at its edge too.
  test::TransportPair fresh = test::transport_pair();
  SnowfallStream tx(std::move(fresh.initiator)), rx(std::move(fresh.responder), 1000);
  for (Case c : {Case{1000, true}, Case{1001, false}}) {
    Bytes block(c.declared, 0x61);
    ByteBuffer in;
    ASSERT_TRUE(tx.encode(block, in));
    auto r = rx.decode(in);
    EXPECT_EQ(bool(r), c.accepted) << c.declared;
  }
}

TEST_F(SnowfallTest, TheChunkBufferIsHeldOnlyUntilReleased) {
  Bytes block(40000, 0x5a);
  ByteBuffer in;
  in.append(frame_of(block));
  Bytes small(1000);
  auto r = receiver.decode(in, small);
  ASSERT_TRUE(r && r->has_chunk);
  EXPECT_FALSE(r->in_direct);
  // The buffer is sized by the block, not by the largest block allowed.
  EXPECT_EQ(receiver.chunk_capacity(), block.size());
  EXPECT_EQ(Bytes(r->chunk.begin(), r->chunk.end()), block);
  // The chunk is a view into this buffer, so it has to be compared before the release.
  receiver.release_chunk();
  EXPECT_EQ(receiver.chunk_capacity(), 0u);
  // The next large frame gets a buffer again.
  in.append(frame_of(block));
  r = receiver.decode(in, small);
  ASSERT_TRUE(r && r->has_chunk);
  EXPECT_EQ(Bytes(r->chunk.begin(), r->chunk.end()), block);
}

TEST_F(SnowfallTest, AFailedFrameIsConsumed) {
  Bytes bad = crafted({0x00});
  Bytes good = frame_of({7});
  ByteBuffer in;
  in.append(bad);
  in.append(good);
  EXPECT_FALSE(receiver.decode(in));
  // The refused frame has left the buffer and the next one starts at its front, so a later call
  // would not meet the bad frame again.
  EXPECT_EQ(in.size(), good.size());
}

TEST_F(SnowfallTest, FramesDecodeInOrderFromAnySplit) {
  std::mt19937 rng(42);
  std::vector<Bytes> blocks;
  Bytes wire;
  for (int i = 0; i < 40; ++i) {
    Bytes block(rng() % 3000);
    // Every third block is random over all byte values and hardly compresses; the others use four
    // values, so LZ4 finds repeats. Frames of both kinds end up in the stream.
    for (auto& b : block) b = static_cast<std::uint8_t>(i % 3 == 0 ? rng() : rng() % 4);
    blocks.push_back(block);
    Bytes f = frame_of(block);
    wire.insert(wire.end(), f.begin(), f.end());
  }
  blocks.push_back(Bytes(MAX_FRAME_BLOCK, 0x61));
  Bytes big = frame_of(blocks.back());
  wire.insert(wire.end(), big.begin(), big.end());

  // Split points: every byte alone, then random pieces.
  for (int mode = 0; mode < 2; ++mode) {
    SCOPED_TRACE(mode == 0 ? "one byte at a time" : "random splits");
    // Each mode needs new codecs on both ends, so that encoding and decoding start from the same
    // counter.
    test::TransportPair fresh = test::transport_pair();
    SnowfallStream tx(std::move(fresh.initiator)), rx(std::move(fresh.responder));
    ByteBuffer encoded;
    for (auto& b : blocks) ASSERT_TRUE(tx.encode(b, encoded));
    Bytes stream(encoded.data().begin(), encoded.data().end());
    ByteBuffer in;
    std::size_t at = 0, next = 0;
    while (at < stream.size()) {
      std::size_t len = mode == 0 ? 1 : 1 + rng() % 5000;
      len = std::min(len, stream.size() - at);
      in.append(std::span(stream).subspan(at, len));
      at += len;
      // A piece can complete several frames or none, so decoding repeats until no chunk comes
      // back, which means that more input is needed and is not an error.
      while (true) {
        auto r = rx.decode(in);
        ASSERT_TRUE(r) << r.error().message();
        if (!r->has_chunk) break;
        ASSERT_LT(next, blocks.size());
        ASSERT_EQ(Bytes(r->chunk.begin(), r->chunk.end()), blocks[next]) << next;
        ++next;
      }
    }
    EXPECT_EQ(next, blocks.size());
    EXPECT_TRUE(in.empty());
  }
}

TEST_F(SnowfallTest, AnIncompleteFrameReservesRoomForItsRest) {
  Bytes frame = frame_of(Bytes(20000, 0x5a));
  ByteBuffer in(16);
  // An allowed length takes at most three prefix bytes, so four are enough to know the full frame
  // size. The buffer can then grow once instead of with each arriving piece.
  in.append(std::span(frame).first(4));
  auto r = receiver.decode(in);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->has_chunk);
  EXPECT_GE(in.capacity(), frame.size());
}

TEST_F(SnowfallTest, FinishTellsACleanEndFromALeftoverHalfFrame) {
  Bytes frame = frame_of({1, 2, 3, 4});
  ByteBuffer in;
  in.append(std::span(frame).first(frame.size() / 2));
  auto half = receiver.finish(in);
  ASSERT_FALSE(half);
  EXPECT_EQ(half.error().message(), "bytes remaining on stream");
  EXPECT_EQ(stream_code_of(half.error()), make_error_code(StreamErrc::bytes_remaining));

  test::TransportPair fresh = test::transport_pair();
  SnowfallStream tx(std::move(fresh.initiator)), rx(std::move(fresh.responder));
  ByteBuffer whole;
  ASSERT_TRUE(tx.encode(Bytes{9}, whole));
  // A complete frame still in the buffer is handed out before the end is reported, so finish has
  // to be called again until it returns no chunk.
  auto first = rx.finish(whole);
  ASSERT_TRUE(first && first->has_chunk);
  auto end = rx.finish(whole);
  ASSERT_TRUE(end);
  EXPECT_FALSE(end->has_chunk);
}

TEST_F(SnowfallTest, EncodingRefusesBlocksAboveOneFrame) {
  // Random bytes do not compress, so the ciphertext is as large as a block of this size makes it.
  Bytes random(MAX_FRAME_BLOCK + 1);
  std::mt19937 rng(3);
  for (auto& b : random) b = static_cast<std::uint8_t>(rng());
  ByteBuffer out;
  auto r = sender.encode(random, out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "failed to encrypt compressed data");
  // A refused block leaves no partial frame behind, and the same sender encodes the shorter block
  // next.
  EXPECT_TRUE(out.empty());

  random.pop_back();
  ASSERT_TRUE(sender.encode(random, out));
  auto prefix = leb128_decode(out.data());
  ASSERT_EQ(prefix.status, Leb128::Status::Done);
  EXPECT_LE(prefix.value, MAX_FRAME_CIPHERTEXT);
  EXPECT_EQ(prefix.length + prefix.value, out.size());
}

TEST_F(SnowfallTest, ExhaustedNoncesFailEncryption) {
  sender.transport().sending().set_nonce(noise::CipherState::MAX_NONCE);
  ByteBuffer out;
  auto r = sender.encode(Bytes{1}, out);
  ASSERT_FALSE(r);
  // The outer error comes first and its cause second.
  EXPECT_EQ(r.error().chain(),
            (std::vector<std::string>{"failed to encrypt compressed data", "nonce exhausted"}));
}

}  // namespace
}  // namespace tarn::tunnel
