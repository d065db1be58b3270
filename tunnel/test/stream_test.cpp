// EncryptedTcpStream over loopback sockets: reads, writes, the write
// buffer rule, flush, shutdown and the end of the stream.
#include "support.hpp"

#include "tarn/tunnel/encrypted_stream.hpp"
#include "tarn/tunnel/leb128.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/stream_traits.hpp>

#include <random>
#include <string>
#include <string_view>
#include <thread>

namespace tarn::tunnel {
namespace {

using boost::system::error_code;
using test::Bytes;

// Puts the encrypted stream on one end of a loopback connection and plays the other end by hand
// with a plain socket and a codec. Most operations run to completion on one io_context before the
// test looks at the sockets again. Written data becomes frames that stay in the stream until a
// flush, a shutdown or a later write that finds the buffer full. Reads hand out decoded frames
// piece by piece, and both the end of the stream and a decoding error stay in force for later
// reads.
static_assert(boost::beast::is_async_read_stream<EncryptedTcpStream>::value);
static_assert(boost::beast::is_async_write_stream<EncryptedTcpStream>::value);

// Makes each operation return its error code as a value, where a plain awaitable would throw, so
// the tests can compare codes.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// The fixed seed makes failures repeatable. The bytes barely compress, so a frame is about as
// large as its block, which the buffer tests rely on.
Bytes random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

// A stream on one socket of a pair; the other socket is driven raw, with
// the peer's codec to make and check frames.
struct StreamTest : ::testing::Test {
  // Declared first so that it is destroyed last, after the sockets and the stream that use it. The
  // two pairs likewise have to precede the stream and the codec that move their halves out.
  asio::io_context ctx;
  test::SocketPair sockets = test::socket_pair(ctx);
  test::TransportPair transports = test::transport_pair();
  EncryptedTcpStream stream{std::move(sockets.server), std::move(transports.responder)};
  SnowfallStream peer{std::move(transports.initiator)};
  ByteBuffer peer_in;

  void peer_send(const Bytes& block) {
    ByteBuffer out;
    ASSERT_TRUE(peer.encode(block, out));
    // This write blocks while the stream reads only when the context runs, so whatever a test
    // sends before reading must fit the socket buffers.
    asio::write(sockets.client, asio::buffer(out.data().data(), out.size()));
  }

  // Every frame the peer has received so far, decoded.
  std::vector<Bytes> peer_frames() {
    std::vector<Bytes> out;
    while (std::size_t n = test::settled_available(sockets.client)) {
      auto room = peer_in.prepare(n);
      // read_some may return less than asked, so only the bytes that arrived are committed.
      peer_in.commit(sockets.client.read_some(asio::buffer(room.data(), n)));
    }
    while (true) {
      auto r = peer.decode(peer_in);
      EXPECT_TRUE(r);
      if (!r || !r->has_chunk) break;
      // Copied, because the next decode may reuse the chunk's storage. An incomplete frame stays
      // in peer_in for the next call.
      out.emplace_back(r->chunk.begin(), r->chunk.end());
    }
    return out;
  }

  std::pair<error_code, std::size_t> read(std::size_t room, Bytes* into = nullptr) {
    Bytes buf(room);
    auto [ec, n] = test::run_task(ctx, stream.async_read_some(asio::buffer(buf), use_tuple));
    // Filled on errors too, with however many bytes were read.
    if (into) into->assign(buf.begin(), buf.begin() + n);
    return {ec, n};
  }

  std::pair<error_code, std::size_t> write(const Bytes& bytes) {
    auto [ec, n] = test::run_task(ctx, stream.async_write_some(asio::buffer(bytes), use_tuple));
    return {ec, n};
  }

  error_code flush() {
    auto [ec] = test::run_task(ctx, stream.async_flush(use_tuple));
    return ec;
  }
};

TEST_F(StreamTest, AFrameIsHandedOutOverSeveralReadsFromOneSocketRead) {
  Bytes hundred = random_bytes(100, 1);
  peer_send(hundred);
  Bytes got, part;
  auto [ec, n] = read(30, &part);
  ASSERT_FALSE(ec);
  EXPECT_EQ(n, 30u);
  got.insert(got.end(), part.begin(), part.end());
  // The socket is shut for reading: what follows can only come from the
  // frame already decoded.
  stream.next_layer().shutdown(asio::socket_base::shutdown_receive);
  // The last read has room for 30 but returns the 10 bytes left, rather than waiting for another
  // frame to fill up.
  for (std::size_t expected : {30u, 30u, 10u}) {
    std::tie(ec, n) = read(30, &part);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(n, expected);
    got.insert(got.end(), part.begin(), part.end());
  }
  EXPECT_EQ(got, hundred);
}

TEST_F(StreamTest, BuffersGrownForALargeFrameAreGivenBackOnceItIsRead) {
  // A frame larger than the read buffer's first room and than the reader's
  // buffer: both the read buffer and the codec's chunk buffer grow for it.
  Bytes block = random_bytes(MAX_FRAME_BLOCK, 3);
  peer_send(block);
  Bytes got, part;
  while (got.size() < block.size()) {
    auto [ec, n] = read(16 * 1024, &part);
    ASSERT_FALSE(ec) << ec.message();
    // Looks only after the first read, while the larger part of the block still waits in the chunk
    // buffer.
    if (got.empty()) {
      EXPECT_GT(stream.read_capacity(), READ_BUFFER_INITIAL);
      EXPECT_EQ(stream.codec().chunk_capacity(), block.size());
    }
    got.insert(got.end(), part.begin(), part.end());
  }
  EXPECT_EQ(got, block);
  // Taken whole: the chunk buffer goes at once.
  EXPECT_EQ(stream.codec().chunk_capacity(), 0u);
  // The read buffer goes when the stream waits on a quiet socket again.
  Bytes small = {1, 2, 3};
  bool done = false;
  Bytes buf(16);
  // Started with a handler instead of the read helper, which would not return until data came; the
  // capacity has to be seen while the read is waiting. The buffer and the flag outlive the
  // operation.
  stream.async_read_some(asio::buffer(buf), [&](error_code ec, std::size_t n) {
    EXPECT_FALSE(ec);
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + n), small);
    done = true;
  });
  // A context that has run out of work stays stopped, and without this the next run would return
  // at once.
  ctx.restart();
  ctx.run_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(done);
  EXPECT_EQ(stream.read_capacity(), READ_BUFFER_INITIAL);
  peer_send(small);
  // run_one returns 0 when no work is left, so a lost handler ends the loop and fails the check
  // below instead of hanging.
  while (!done && ctx.run_one() > 0) {
  }
  EXPECT_TRUE(done);
}

// Frames that wait on the socket back to back, read with and without a
// larger most for the read buffer: how large the buffer grew.
TEST(StreamReadMostTest, TheReadBufferGrowsPastAFrameOnlyWhenAllowedAndShrinksWhenQuiet) {
  constexpr std::size_t kFrames = 3;
  constexpr std::size_t kOneFrame = MAX_FRAME_CIPHERTEXT + LEB128_MAX_BYTES;
  struct Case {
    std::size_t read_most;
    std::size_t largest;  // the read buffer's largest capacity
  };
  for (Case c : {Case{0, 0}, Case{4 * MAX_FRAME_CIPHERTEXT, 4 * MAX_FRAME_CIPHERTEXT}}) {
    SCOPED_TRACE(c.read_most);
    asio::io_context ctx;
    auto sockets = test::socket_pair(ctx);
    // Room for every frame at once, so that they all wait there before
    // the first read.
    sockets.server.set_option(asio::socket_base::receive_buffer_size(1 << 20));
    auto transports = test::transport_pair();
    EncryptedTcpStream stream{std::move(sockets.server), std::move(transports.responder)};
    SnowfallStream peer{std::move(transports.initiator)};
    stream.set_read_most(c.read_most);

    Bytes sent;
    ByteBuffer wire;
    for (unsigned i = 0; i < kFrames; ++i) {
      Bytes block = random_bytes(MAX_FRAME_BLOCK, 10 + i);
      ASSERT_TRUE(peer.encode(block, wire));
      sent.insert(sent.end(), block.begin(), block.end());
    }
    std::thread writer(
        [&] { asio::write(sockets.client, asio::buffer(wire.data().data(), wire.size())); });
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (stream.next_layer().available() < wire.size() &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    writer.join();
    ASSERT_EQ(stream.next_layer().available(), wire.size());

    Bytes got, part(MAX_FRAME_BLOCK);
    std::size_t largest = 0;
    while (got.size() < sent.size()) {
      auto [ec, n] = test::run_task(ctx, stream.async_read_some(asio::buffer(part), use_tuple));
      ASSERT_FALSE(ec) << ec.message();
      largest = std::max(largest, stream.read_capacity());
      got.insert(got.end(), part.begin(), part.begin() + n);
    }
    EXPECT_EQ(got, sent);
    if (c.largest == 0) {
      EXPECT_LE(largest, kOneFrame);
    } else {
      EXPECT_EQ(largest, c.largest);
    }

    // A read that finds the socket quiet gives the room back.
    bool done = false;
    stream.async_read_some(asio::buffer(part), [&](error_code, std::size_t) { done = true; });
    ctx.restart();
    ctx.run_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(done);
    EXPECT_EQ(stream.read_capacity(), READ_BUFFER_INITIAL);
    stream.next_layer().close();
    ctx.run();
    EXPECT_TRUE(done);
  }
}

TEST_F(StreamTest, ReadsWithoutRoomCompleteAtOnce) {
  // The peer has sent nothing, so a read that waited for data would never finish.
  auto [ec, n] = read(0);
  EXPECT_FALSE(ec);
  EXPECT_EQ(n, 0u);
}

TEST_F(StreamTest, FramesWithEmptyBlocksAreSkipped) {
  peer_send({});
  peer_send({});
  peer_send({4, 5});
  Bytes got;
  // A result of zero bytes without an error would look like progress to the caller, so the read
  // goes on to the first frame that has content.
  auto [ec, n] = read(10, &got);
  ASSERT_FALSE(ec);
  EXPECT_EQ(got, (Bytes{4, 5}));
}

TEST_F(StreamTest, SmallWritesWaitForAFlushAndLeaveTogether) {
  for (std::uint8_t i = 0; i < 3; ++i) {
    auto [ec, n] = write(Bytes(10, i));
    ASSERT_FALSE(ec);
    EXPECT_EQ(n, 10u);
  }
  EXPECT_EQ(test::settled_available(sockets.client), 0u);
  std::size_t pending = stream.pending_write_bytes();
  // Per frame: one prefix byte, ten literals, a size byte and a token, and the tag. LZ4 stores
  // inputs this short as they are, although the bytes repeat, so the sum is 3 * 29 = 87.
  EXPECT_EQ(pending, 3 * (1 + 10 + 2 + noise::TAGLEN));
  ASSERT_FALSE(flush());
  EXPECT_EQ(stream.pending_write_bytes(), 0u);
  EXPECT_EQ(peer_frames(), (std::vector<Bytes>{Bytes(10, 0), Bytes(10, 1), Bytes(10, 2)}));
}

TEST_F(StreamTest, AWriteThatFindsAFullBufferSendsItFirst) {
  Bytes big = random_bytes(9000, 2);
  ASSERT_FALSE(write(big).first);
  // The limit is tested when a write begins, not when it ends, so one write may overshoot it and
  // still send nothing.
  EXPECT_GE(stream.pending_write_bytes(), WRITE_BUFFER_LIMIT);
  EXPECT_EQ(test::settled_available(sockets.client), 0u);
  ASSERT_FALSE(write({1, 2, 3}).first);
  // The 9000-byte frame went out; the new one waits.
  EXPECT_EQ(peer_frames(), std::vector<Bytes>{big});
  // Prefix, size byte, a token with three literals, and the 16-byte tag: 22 bytes.
  EXPECT_EQ(stream.pending_write_bytes(), 1u + 1 + 4 + noise::TAGLEN);
  ASSERT_FALSE(flush());
  EXPECT_EQ(peer_frames(), (std::vector<Bytes>{{1, 2, 3}}));
}

TEST_F(StreamTest, ALargerWriteLimitLetsWholeFramesWaitAndLeaveTogether) {
  stream.set_write_limit(2 * MAX_FRAME_BLOCK);
  std::vector<Bytes> blocks;
  for (unsigned i = 0; i < 3; ++i) blocks.push_back(random_bytes(MAX_FRAME_BLOCK, 20 + i));
  ASSERT_FALSE(write(blocks[0]).first);
  ASSERT_FALSE(write(blocks[1]).first);
  EXPECT_EQ(test::settled_available(sockets.client), 0u);
  EXPECT_GT(stream.pending_write_bytes(), 2 * MAX_FRAME_BLOCK);
  // The third finds the limit reached: the two waiting go out in one
  // write, and it waits in turn.
  ASSERT_FALSE(write(blocks[2]).first);
  EXPECT_EQ(peer_frames(), (std::vector<Bytes>{blocks[0], blocks[1]}));
  ASSERT_FALSE(flush());
  EXPECT_EQ(peer_frames(), std::vector<Bytes>{blocks[2]});
}

TEST_F(StreamTest, LargeWritesAreSplitIntoFramesTheReceiverAccepts) {
  Bytes huge = random_bytes(3 * MAX_FRAME_BLOCK + 1000, 3);
  auto [ec, n] = write(huge);
  ASSERT_FALSE(ec);
  // The write takes everything in one call instead of stopping after the first frame.
  EXPECT_EQ(n, huge.size());
  ASSERT_FALSE(flush());
  auto frames = peer_frames();
  ASSERT_EQ(frames.size(), 4u);
  Bytes joined;
  for (auto& f : frames) {
    EXPECT_LE(f.size(), MAX_FRAME_BLOCK);
    joined.insert(joined.end(), f.begin(), f.end());
  }
  EXPECT_EQ(joined, huge);
}

TEST_F(StreamTest, BufferSequencesAreGatheredIntoOneFrame) {
  Bytes a = {1, 2}, b = {3}, c = {4, 5, 6};
  std::array<asio::const_buffer, 4> seq = {asio::buffer(a), asio::const_buffer(), asio::buffer(b),
                                           asio::buffer(c)};
  auto [ec, n] = test::run_task(ctx, stream.async_write_some(seq, use_tuple));
  ASSERT_FALSE(ec);
  EXPECT_EQ(n, 6u);
  ASSERT_FALSE(flush());
  EXPECT_EQ(peer_frames(), (std::vector<Bytes>{{1, 2, 3, 4, 5, 6}}));
}

TEST_F(StreamTest, AHalfFrameBeforeTheEndIsAnError) {
  ByteBuffer out;
  ASSERT_TRUE(peer.encode(Bytes(50, 9), out));
  asio::write(sockets.client, asio::buffer(out.data().data(), out.size() / 2));
  sockets.client.shutdown(asio::socket_base::shutdown_send);
  auto [ec, n] = read(100);
  EXPECT_EQ(ec, make_error_code(StreamErrc::bytes_remaining));
  // The plain error code can be turned back into the codec's error with its text.
  EXPECT_EQ(stream_error(ec).message(), "bytes remaining on stream");
  EXPECT_EQ(n, 0u);
}

TEST_F(StreamTest, AnEndOnAFrameBoundaryIsTheEndOfTheStreamEveryTime) {
  peer_send({7, 7});
  sockets.client.shutdown(asio::socket_base::shutdown_send);
  Bytes got;
  auto [ec, n] = read(10, &got);
  ASSERT_FALSE(ec);
  EXPECT_EQ(got, (Bytes{7, 7}));
  // A caller may read again after the end, and must get the same answer instead of a wait or
  // another error.
  for (int i = 0; i < 3; ++i) {
    std::tie(ec, n) = read(10);
    EXPECT_EQ(ec, asio::error::eof);
    EXPECT_EQ(n, 0u);
  }
}

TEST_F(StreamTest, ACorruptFrameFailsThisAndEveryLaterRead) {
  ByteBuffer out;
  ASSERT_TRUE(peer.encode(Bytes{1, 2, 3}, out));
  out.data()[4] ^= 1;
  asio::write(sockets.client, asio::buffer(out.data().data(), out.size()));
  // A good frame follows the damaged one. The codec alone could go on after an error, but the
  // stream keeps the first one, so this block is not delivered.
  peer_send({4});
  for (int i = 0; i < 2; ++i) {
    auto [ec, n] = read(10);
    EXPECT_EQ(ec, make_error_code(StreamErrc::decryption_failed));
    EXPECT_EQ(stream_error(ec).kind(), ErrorKind::InvalidData);
  }
}

TEST_F(StreamTest, ShutdownFlushesAndEndsTheSendingDirectionOnly) {
  ASSERT_FALSE(write({1, 2, 3}).first);
  auto [ec] = test::run_task(ctx, stream.async_shutdown(use_tuple));
  ASSERT_FALSE(ec);
  EXPECT_EQ(peer_frames(), (std::vector<Bytes>{{1, 2, 3}}));
  Bytes rest(1);
  error_code read_ec;
  // The frames have been drained above, so the only thing left to read is the end.
  asio::read(sockets.client, asio::buffer(rest), read_ec);
  EXPECT_EQ(read_ec, asio::error::eof);
  // Still readable.
  peer_send({8});
  Bytes got;
  ASSERT_FALSE(read(4, &got).first);
  EXPECT_EQ(got, Bytes{8});
}

TEST_F(StreamTest, FlushOfAnEmptyBufferAndAnEmptyWriteCompleteAtOnce) {
  EXPECT_FALSE(flush());
  auto [ec, n] = write({});
  EXPECT_FALSE(ec);
  EXPECT_EQ(n, 0u);
  // An empty write adds no frame, whereas the codec would turn an empty block into 19 bytes.
  EXPECT_EQ(stream.pending_write_bytes(), 0u);
}

TEST_F(StreamTest, AsioComposedOperationsWork) {
  Bytes data = random_bytes(200000, 4);
  for (std::size_t at = 0; at < data.size(); at += MAX_FRAME_BLOCK) {
    std::size_t end = std::min(at + MAX_FRAME_BLOCK, data.size());
    peer_send(Bytes(data.begin() + at, data.begin() + end));
  }
  Bytes got(data.size());
  // async_read calls the stream until the buffer is full, here across several frames.
  auto [ec, n] = test::run_task(ctx, asio::async_read(stream, asio::buffer(got), use_tuple));
  ASSERT_FALSE(ec);
  EXPECT_EQ(got, data);

  auto [wec, wn] = test::run_task(ctx, asio::async_write(stream, asio::buffer(data), use_tuple));
  ASSERT_FALSE(wec);
  EXPECT_EQ(wn, data.size());
  // async_write ends once the stream has taken the bytes, and the last frames may still be in its
  // buffer.
  ASSERT_FALSE(flush());
  Bytes joined;
  for (auto& f : peer_frames()) joined.insert(joined.end(), f.begin(), f.end());
  EXPECT_EQ(joined, data);
}

// The at-once operations: what a full socket cannot take waits in the
// stream and goes later, byte for byte; a read with nothing there says so
// instead of waiting; the peer's end reads as the end.
TEST_F(StreamTest, AtOnceOperationsSayWouldBlockAndLoseNothing) {
  Bytes data = random_bytes(8 << 20, 5);  // more than both socket buffers hold
  std::span<const std::uint8_t> rest(data);
  bool blocked = false;
  auto peer_take = [&] {
    while (std::size_t n = sockets.client.available()) {
      auto room = peer_in.prepare(n);
      peer_in.commit(sockets.client.read_some(asio::buffer(room.data(), n)));
    }
  };
  error_code ec;
  while (!rest.empty()) {
    rest = rest.subspan(stream.write_now(rest, ec));
    if (ec == asio::error::would_block) {
      blocked = true;
      peer_take();
      continue;
    }
    ASSERT_FALSE(ec) << ec.message();
  }
  EXPECT_TRUE(blocked);
  for (stream.flush_now(ec); ec == asio::error::would_block; stream.flush_now(ec)) peer_take();
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(stream.pending_write_bytes(), 0u);
  Bytes joined;
  for (auto& f : peer_frames()) joined.insert(joined.end(), f.begin(), f.end());
  EXPECT_EQ(joined, data);

  Bytes buf(100);
  EXPECT_EQ(stream.read_some_now(buf, ec), 0u);
  EXPECT_EQ(ec, asio::error::would_block);
  peer_send({1, 2, 3});
  peer_send({4, 5});
  test::settled_available(stream.next_layer());
  Bytes got;
  for (std::size_t n; (n = stream.read_some_now(buf, ec)) > 0;)
    got.insert(got.end(), buf.begin(), buf.begin() + n);
  EXPECT_EQ(ec, asio::error::would_block);
  EXPECT_EQ(got, (Bytes{1, 2, 3, 4, 5}));
  sockets.client.shutdown(asio::socket_base::shutdown_send);
  test::settled_available(stream.next_layer());
  EXPECT_EQ(stream.read_some_now(buf, ec), 0u);
  EXPECT_EQ(ec, asio::error::eof);
}

// Text-like bytes: words of a small vocabulary in random order, which LZ4
// shrinks much further at its most effort than at its least.
Bytes wordy_bytes(std::size_t n, unsigned seed) {
  static const char* const words[] = {"stream", "frame ",  "window",  "socket ",  "effort ",
                                      "the ",   "of ",     "a ",      "tunnel\n", "daemon ",
                                      "photo ", "WebDAV ", "header ", "bytes ",   "mount "};
  std::mt19937 rng(seed);
  Bytes out;
  out.reserve(n + 16);
  while (out.size() < n) {
    std::string_view w = words[rng() % std::size(words)];
    out.insert(out.end(), w.begin(), w.end());
    // A number now and then, as logs and listings have.
    if (rng() % 4 == 0) {
      auto num = std::to_string(rng() % 100000);
      out.insert(out.end(), num.begin(), num.end());
    }
  }
  out.resize(n);
  return out;
}

// A sender whose thread mostly waits (here it sleeps after every piece, as
// one behind a slow link waits for its socket) compresses harder window by
// window, until the most effort; what it sends still decodes to the bytes
// written, and the same piece leaves smaller than it did at first.
TEST_F(StreamTest, ASenderWithTimeToSpareCompressesHarder) {
  constexpr std::size_t piece_size = 128 * 1024;
  Bytes piece = wordy_bytes(piece_size, 7);
  const std::size_t top = EFFORT_LEVELS.size() - 1;
  std::vector<std::size_t> wire;  // bytes on the wire for each piece
  Bytes sent;
  error_code ec;
  auto peer_take = [&] {
    std::size_t got = 0;
    while (std::size_t n = sockets.client.available()) {
      auto room = peer_in.prepare(n);
      std::size_t r = sockets.client.read_some(asio::buffer(room.data(), n));
      peer_in.commit(r);
      got += r;
    }
    return got;
  };
  // Each window takes 16 pieces; give it a few windows beyond the climb.
  const std::size_t pieces = (top + 3) * (EFFORT_WINDOW_BYTES / piece_size);
  for (std::size_t i = 0; i < pieces; ++i) {
    auto began = std::chrono::steady_clock::now();
    std::span<const std::uint8_t> rest(piece);
    while (!rest.empty()) {
      rest = rest.subspan(stream.write_now(rest, ec));
      if (ec == asio::error::would_block)
        peer_take();
      else
        ASSERT_FALSE(ec) << ec.message();
    }
    for (stream.flush_now(ec); ec == asio::error::would_block; stream.flush_now(ec)) peer_take();
    ASSERT_FALSE(ec) << ec.message();
    sent.insert(sent.end(), piece.begin(), piece.end());
    // Loopback hands over what a send took within the call; a short look
    // catches anything still on its way.
    std::size_t bytes = peer_take();
    for (;;) {
      auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1);
      while (sockets.client.available() == 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::yield();
      if (sockets.client.available() == 0) break;
      bytes += peer_take();
    }
    wire.push_back(bytes);
    // Waiting three times as long as the piece took keeps the thread busy
    // a quarter of the time at most, however slow the build or the machine
    // (sanitizers, an emulated CPU).
    auto took = std::chrono::steady_clock::now() - began;
    std::this_thread::sleep_for(
        std::max<std::chrono::steady_clock::duration>(3 * took, std::chrono::milliseconds(3)));
  }
  EXPECT_EQ(stream.effort().level(), top);
  EXPECT_EQ(stream.codec().acceleration(), EFFORT_LEVELS[top]);
  ASSERT_FALSE(wire.empty());
  EXPECT_LT(wire.back() * 3, wire.front() * 2)
      << "first piece " << wire.front() << " bytes, last " << wire.back();
  Bytes joined;
  for (auto& f : peer_frames()) joined.insert(joined.end(), f.begin(), f.end());
  EXPECT_EQ(joined, sent);
}

}  // namespace
}  // namespace tarn::tunnel
