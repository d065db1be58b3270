// The size prefix and handshake message transport, over loopback sockets.
#include "support.hpp"

#include "tarn/tunnel/net.hpp"

#include "tarn/testing/wine.hpp"

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

namespace tarn::tunnel {
namespace {

using test::Bytes;

constexpr std::uint8_t R(std::uint8_t b) { return reverse_bits(b); }

Bytes prefix_of(std::size_t size) {
  std::array<std::uint8_t, MAX_PREFIX_BYTES> out;
  auto n = encode_size_prefix(size, out);
  return n ? Bytes(out.begin(), out.begin() + *n) : Bytes{};
}

struct NetTest : ::testing::Test {
  asio::io_context ctx;
  test::SocketPair pair = test::socket_pair(ctx);

  void send_raw(const Bytes& bytes) { asio::write(pair.client, asio::buffer(bytes)); }
  // What the reading side left unread, once the writer is done.
  Bytes leftover() {
    pair.client.shutdown(asio::socket_base::shutdown_send);
    Bytes out;
    boost::system::error_code ec;
    std::array<std::uint8_t, 4096> buf;
    while (true) {
      std::size_t n = pair.server.read_some(asio::buffer(buf), ec);
      if (ec) break;
      out.insert(out.end(), buf.begin(), buf.begin() + n);
    }
    return out;
  }
};

TEST(SizePrefix, WorkedValues) {
  EXPECT_EQ(R(0xAC), 0x35);
  EXPECT_EQ(R(0x02), 0x40);
  EXPECT_EQ(prefix_of(300), (Bytes{0x35 ^ TUNNEL_MASK, 0x40 ^ TUNNEL_MASK}));
  struct Case {
    std::size_t size;
    std::size_t bytes;
  };
  for (Case c : {Case{1, 1}, {127, 1}, {128, 2}, {16383, 2}, {16384, 3}, {65535, 3}}) {
    Bytes p = prefix_of(c.size);
    EXPECT_EQ(p.size(), c.bytes) << c.size;
    // Decoding inverts encoding, for the sizes a receiver accepts.
    SizePrefixDecoder d;
    SizePrefixDecoder::Step step = SizePrefixDecoder::Step::NeedMore;
    for (std::uint8_t b : p) step = d.feed(b);
    if (c.size <= MAX_RECEIVED_SIZE) {
      EXPECT_EQ(step, SizePrefixDecoder::Step::Done);
      EXPECT_EQ(d.value(), c.size);
    } else {
      EXPECT_EQ(step, SizePrefixDecoder::Step::Invalid);
    }
  }
  EXPECT_TRUE(prefix_of(65536).empty());
}

TEST_F(NetTest, RecvSizeTakesExactlyThePrefixBytes) {
  Bytes wire = prefix_of(300);
  wire.push_back(0x77);
  send_raw(wire);
  auto size = test::run_task(ctx, recv_size(pair.server));
  ASSERT_TRUE(size);
  EXPECT_EQ(*size, 300u);
  EXPECT_EQ(leftover(), Bytes{0x77});
}

TEST_F(NetTest, RecvSizeRefusesBadPrefixesWithoutReadingFurther) {
  struct Case {
    const char* name;
    Bytes wire;  // prefix bytes, then 0x01 0x02 that must stay unread
    Bytes unread;
  };
  Bytes eight(8, scramble(0x80));
  Case cases[] = {
      {"eight continuation bytes", eight, {}},
      {"size 0", {scramble(0x00)}, {}},
      {"size 65535", prefix_of(65535), {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context local;
    auto p = test::socket_pair(local);
    Bytes wire = c.wire;
    wire.push_back(0x01);
    wire.push_back(0x02);
    asio::write(p.client, asio::buffer(wire));
    p.client.shutdown(asio::socket_base::shutdown_send);
    auto size = test::run_task(local, recv_size(p.server));
    ASSERT_FALSE(size);
    EXPECT_EQ(size.error().kind(), ErrorKind::InvalidData);
    Bytes rest(2);
    EXPECT_EQ(asio::read(p.server, asio::buffer(rest)), 2u);
    EXPECT_EQ(rest, (Bytes{0x01, 0x02}));
  }
}

TEST_F(NetTest, RecvSizeFailsWithTheCauseThatEndedTheRead) {
  send_raw({scramble(0x80)});
  pair.client.shutdown(asio::socket_base::shutdown_send);
  auto ended = test::run_task(ctx, recv_size(pair.server));
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().kind(), ErrorKind::UnexpectedEof);

  // A reset is told apart from an orderly end.
  if (testing::running_under_wine())
    GTEST_SKIP() << "Wine reports a peer's reset as an orderly end";
  asio::io_context local;
  auto p = test::socket_pair(local);
  p.client.set_option(asio::socket_base::linger(true, 0));
  p.client.close();
  auto reset = test::run_task(local, recv_size(p.server));
  ASSERT_FALSE(reset);
  EXPECT_EQ(reset.error().kind(), ErrorKind::ConnectionReset);
  EXPECT_EQ(reset.error().raw_os_error(), int(asio::error::connection_reset));
}

TEST_F(NetTest, ReadMsgReusesTheBufferAndNeverShrinksIt) {
  Bytes msg(48);
  for (std::size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<std::uint8_t>(i + 1);
  Bytes wire = prefix_of(msg.size());
  wire.insert(wire.end(), msg.begin(), msg.end());
  send_raw(wire);
  std::vector<std::uint8_t> buffer(114, 0xee);
  auto view = test::run_task(ctx, read_msg(pair.server, buffer));
  ASSERT_TRUE(view);
  EXPECT_EQ(buffer.size(), 114u);
  EXPECT_EQ(view->data(), buffer.data());
  EXPECT_EQ(Bytes(view->begin(), view->end()), msg);
  EXPECT_EQ(buffer[48], 0xee);

  Bytes big(300, 0x42);
  wire = prefix_of(big.size());
  wire.insert(wire.end(), big.begin(), big.end());
  send_raw(wire);
  view = test::run_task(ctx, read_msg(pair.server, buffer));
  ASSERT_TRUE(view);
  EXPECT_EQ(buffer.size(), 300u);
  EXPECT_EQ(Bytes(view->begin(), view->end()), big);
}

TEST_F(NetTest, ReadMsgFailsWithUnexpectedEofWhenTheMessageIsCutShort) {
  Bytes wire = prefix_of(10);
  wire.insert(wire.end(), 5, 0x01);
  send_raw(wire);
  pair.client.shutdown(asio::socket_base::shutdown_send);
  std::vector<std::uint8_t> buffer;
  auto view = test::run_task(ctx, read_msg(pair.server, buffer));
  ASSERT_FALSE(view);
  EXPECT_EQ(view.error().kind(), ErrorKind::UnexpectedEof);
}

TEST_F(NetTest, WriteMsgSendsPrefixAndMessage) {
  Bytes msg(65535, 0x5a);
  auto sent = test::run_task(ctx, write_msg(pair.client, msg));
  ASSERT_TRUE(sent);
  std::vector<std::uint8_t> buffer;
  auto view = test::run_task(ctx, read_msg(pair.server, buffer));
  // 65535 may be sent but not received: the receiver's limit is 65534.
  ASSERT_FALSE(view);
  EXPECT_EQ(view.error().kind(), ErrorKind::InvalidData);

  asio::io_context local;
  auto p = test::socket_pair(local);
  msg.pop_back();
  ASSERT_TRUE(test::run_task(local, write_msg(p.client, msg)));
  view = test::run_task(local, read_msg(p.server, buffer));
  ASSERT_TRUE(view);
  EXPECT_EQ(Bytes(view->begin(), view->end()), msg);
}

TEST_F(NetTest, WriteMsgRefusesOversizedMessagesAndWritesNothing) {
  Bytes msg(65536, 1);
  auto sent = test::run_task(ctx, write_msg(pair.client, msg));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().chain(),
            (std::vector<std::string>{"failed to send size", "message too long"}));
  EXPECT_EQ(sent.error().kind(), ErrorKind::InvalidInput);
  EXPECT_TRUE(leftover().empty());
}

TEST_F(NetTest, ReadMsgMakesRoomOnlyForBytesThatArrived) {
  // A peer announces the largest message and then sends nothing: we hold
  // nothing for it. As bytes trickle in, room follows them.
  std::vector<std::uint8_t> buffer;
  std::optional<Result<std::span<const std::uint8_t>>> result;
  asio::co_spawn(
      ctx, [&]() -> Task<void> { result.emplace(co_await read_msg(pair.server, buffer)); },
      asio::detached);
  send_raw(prefix_of(MAX_RECEIVED_SIZE));
  ctx.run_for(std::chrono::milliseconds(50));
  ASSERT_FALSE(result);
  EXPECT_EQ(buffer.capacity(), 0u);

  Bytes part(1000, 0x11);
  send_raw(part);
  ctx.run_for(std::chrono::milliseconds(50));
  ASSERT_FALSE(result);
  EXPECT_EQ(buffer.size(), 1000u);
  EXPECT_LE(buffer.capacity(), 2000u);

  Bytes rest(MAX_RECEIVED_SIZE - part.size(), 0x22);
  send_raw(rest);
  while (!result && ctx.run_one() > 0) {
  }
  ASSERT_TRUE(result && *result);
  ASSERT_EQ((*result)->size(), MAX_RECEIVED_SIZE);
  EXPECT_EQ((**result)[999], 0x11);
  EXPECT_EQ((**result)[1000], 0x22);
  EXPECT_EQ((**result)[MAX_RECEIVED_SIZE - 1], 0x22);
}

TEST_F(NetTest, ReadMsgRefusesSizesAboveItsLimitWithoutTakingTheMessage) {
  struct Case {
    std::size_t size;
    bool read;
  };
  for (Case c : {Case{1024, true}, Case{1025, false}}) {
    SCOPED_TRACE(c.size);
    asio::io_context local;
    auto p = test::socket_pair(local);
    Bytes wire = prefix_of(c.size);
    wire.insert(wire.end(), c.size, 0x7a);
    asio::write(p.client, asio::buffer(wire));
    std::vector<std::uint8_t> buffer;
    auto view = test::run_task(local, read_msg(p.server, buffer, 1024));
    EXPECT_EQ(view.ok(), c.read);
    if (!c.read) {
      EXPECT_EQ(view.error().message(), "message too long");
    }
    EXPECT_EQ(test::settled_available(p.server), c.read ? 0u : c.size);
    if (!c.read) {
      EXPECT_EQ(buffer.capacity(), 0u);
    }
  }
}

}  // namespace
}  // namespace tarn::tunnel
