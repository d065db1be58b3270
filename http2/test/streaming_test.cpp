// Bodies streaming both ways: byte for byte, with back-pressure, and what
// happens to them when a stream or the connection breaks off.
#include "support.hpp"
#include "tarn/base/platform/tcp.hpp"

#include <gtest/gtest.h>

namespace tarn::http2::testing {
namespace {

class StreamingTest : public ::testing::TestWithParam<Transport> {
 protected:
  rt::Runtime runtime{2, 2};
  Loopback loop{runtime, GetParam()};
  std::shared_ptr<TestHandler> handler = std::make_shared<TestHandler>();
  Settings settings = loop.settings();
  // What may be read ahead of a window: one stream's share of the body
  // budget.
  std::uint64_t ring() const { return settings.body_buffer; }

  // Starts a request without waiting for it; `out` is set when its
  // response head (or failure) arrived.
  void start(Client& client, http::Request request,
             std::shared_ptr<std::promise<Result<http::Response>>> out) {
    rt::spawn(runtime.executor(),
              [&client, out, request = std::move(request)]() mutable -> Task<void> {
                out->set_value(co_await client.request(std::move(request)));
              });
  }

  static std::string text_of(rt::Runtime& runtime, Result<http::Response>& response) {
    if (!response) return response.error().to_string();
    auto text = run(runtime, http::read_to_string(*response->body, 1 << 20));
    return std::to_string(response->status) + " " + (text ? *text : text.error().to_string());
  }
};

TEST_P(StreamingTest, BodiesArriveByteForByteInBothDirections) {
  Client client = loop.client(handler);
  // Sizes around a frame, a stream window and beyond the connection window.
  for (std::uint64_t size : {0ull, 1ull, 61440ull, 61441ull, 262145ull, 5ull * 1024 * 1024 + 7}) {
    SCOPED_TRACE(size);
    auto upload = run(runtime, client.request(make_request("PUT", "/check",
                                                           std::make_unique<PatternBody>(size))));
    EXPECT_EQ(text_of(runtime, upload), "200 ok " + std::to_string(size));

    auto download = run(runtime,
                        client.request(make_request("GET", "/pattern/" + std::to_string(size))));
    ASSERT_TRUE(download) << download.error().to_string();
    EXPECT_EQ(download->body->length(), size);
    PatternChecker checker;
    auto got = run(runtime, drain(*download->body, &checker, 10000));
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(*got, size);
    EXPECT_FALSE(checker.mismatch());

    // The handler's response body is the request body itself.
    auto echo = run(
        runtime, client.request(make_request("PUT", "/echo", std::make_unique<PatternBody>(size))));
    ASSERT_TRUE(echo) << echo.error().to_string();
    PatternChecker echoed;
    got = run(runtime, drain(*echo->body, &echoed));
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(*got, size);
    EXPECT_FALSE(echoed.mismatch());
  }
}

TEST_P(StreamingTest, ABodyNobodyReadsHoldsNoMoreThanTheWindow) {
  Client client = loop.client(handler);
  // Five unread uploads, together more than the connection window: each
  // stalls at the stream window, and what was left unread is given back to
  // the connection when the handler answers.
  for (int i = 0; i < 5; ++i) {
    auto stats = std::make_shared<BodyStats>();
    auto head = std::make_shared<std::promise<Result<http::Response>>>();
    start(client, make_request("PUT", "/ignore", std::make_unique<PatternBody>(kEndless, stats)),
          head);
    std::uint64_t pulled = settled(stats->pulled);
    EXPECT_GE(pulled, settings.stream_window);
    EXPECT_LE(pulled, settings.stream_window + ring());
    handler->ignore_gate.open();
    auto response = head->get_future().get();
    EXPECT_EQ(text_of(runtime, response), "200 ignored");
    for (int t = 0; t < 1000 && stats->live > 0; ++t) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(stats->live, 0) << "the upload stops once the response is complete";
    handler->ignore_gate.close();
  }
  auto upload = run(runtime, client.request(make_request("PUT", "/check",
                                                         std::make_unique<PatternBody>(3 << 20))));
  EXPECT_EQ(text_of(runtime, upload), "200 ok " + std::to_string(3 << 20));
}

TEST_P(StreamingTest, ASlowReaderStallsTheUploader) {
  Client client = loop.client(handler);
  auto stats = std::make_shared<BodyStats>();
  const std::uint64_t size = 4 << 20;
  auto head = std::make_shared<std::promise<Result<http::Response>>>();
  start(client, make_request("PUT", "/trickle", std::make_unique<PatternBody>(size, stats)), head);
  for (int step = 0; step < 8; ++step) {
    std::uint64_t pulled = settled(stats->pulled);
    std::uint64_t consumed = handler->consumed;
    EXPECT_LE(pulled, consumed + settings.stream_window + ring()) << "step " << step;
    EXPECT_GE(pulled, consumed + settings.stream_window / 2) << "step " << step;
    handler->credit += 96 * 1024;
  }
  handler->credit = kEndless / 2;
  auto response = head->get_future().get();
  EXPECT_EQ(text_of(runtime, response), "200 read " + std::to_string(size));
}

TEST_P(StreamingTest, ADownloadNobodyReadsHoldsNoMoreThanTheWindow) {
  Client client = loop.client(handler);
  auto response = run(runtime, client.request(make_request("GET", "/endless")));
  ASSERT_TRUE(response) << response.error().to_string();
  std::uint64_t pulled = settled(handler->download->pulled);
  EXPECT_GE(pulled, settings.stream_window);
  EXPECT_LE(pulled, settings.stream_window + ring());

  // Reading reopens the window; dropping the body cancels the stream, and
  // the server lets go of its body.
  PatternChecker checker;
  std::vector<std::uint8_t> buf(65536);
  while (checker.seen() < 3 * settings.connection_window) {
    auto n = run(runtime, response->body->read(buf));
    ASSERT_TRUE(n && *n > 0);
    checker.feed(std::span(buf).first(*n));
  }
  EXPECT_FALSE(checker.mismatch());
  response->body.reset();
  for (int t = 0; t < 1000 && handler->download->live > 0; ++t) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(handler->download->live, 0);

  auto again = run(runtime, client.request(make_request("GET", "/pattern/100000")));
  ASSERT_TRUE(again);
  EXPECT_EQ(run(runtime, drain(*again->body)).value_or(0), 100000u);
}

// Each read of a body is a trip to the blocking pool for a file: the ring
// is refilled in halves, not after every frame that left it.
TEST_P(StreamingTest, ADownloadIsReadInHalfRingsNotFrames) {
  Client client = loop.client(handler);
  auto response = run(runtime, client.request(make_request("GET", "/endless")));
  ASSERT_TRUE(response) << response.error().to_string();
  std::vector<std::uint8_t> buf(65536);
  std::uint64_t seen = 0;
  while (seen < 8 * ring()) {
    auto n = run(runtime, response->body->read(buf));
    ASSERT_TRUE(n && *n > 0);
    seen += *n;
  }
  std::uint64_t pulled = handler->download->pulled, reads = handler->download->reads;
  ASSERT_GT(reads, 0u);
  EXPECT_GE(pulled / reads, ring() / 2) << pulled << " bytes in " << reads << " reads";
  response->body.reset();
}

TEST_P(StreamingTest, AStreamResetMidUploadFailsTheHandlersRead) {
  Client client = loop.client(handler);
  auto response = run(
      runtime, client.request(make_request(
                   "PUT", "/check", std::make_unique<PatternBody>(8 << 20, nullptr, 1 << 20))));
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().to_string(), "stream reset with INTERNAL_ERROR");
  for (int t = 0; t < 1000 && handler->finished == 0; ++t) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(handler->last_error(), "stream reset by peer with INTERNAL_ERROR");
  auto after = run(runtime, client.request(make_request("GET", "/hello")));
  EXPECT_TRUE(text_of(runtime, after).starts_with("200 hello"));
}

TEST_P(StreamingTest, AServerBodyThatFailsResetsTheDownload) {
  Client client = loop.client(handler);
  auto response = run(runtime, client.request(make_request("GET", "/fail/1000000")));
  ASSERT_TRUE(response) << response.error().to_string();
  PatternChecker checker;
  auto got = run(runtime, drain(*response->body, &checker));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().to_string(), "stream reset by peer with INTERNAL_ERROR");
  EXPECT_LE(checker.seen(), 1000000u);
  EXPECT_FALSE(checker.mismatch());
}

// The client's socket is cut mid-transfer: the server's serve ends, every
// body of the connection is let go, and other connections go on.
TEST_P(StreamingTest, AClientCutOffMidTransferLeavesNothingBehind) {
  auto ends = loop.pair();
  auto fd = ends.client_fd;
  auto outcome = loop.serve(std::move(ends.server), ends.peer, handler);
  Client client(loop.executor(), std::move(ends.client), settings);

  auto download = run(runtime, client.request(make_request("GET", "/endless")));
  ASSERT_TRUE(download);
  auto upload_head = std::make_shared<std::promise<Result<http::Response>>>();
  start(client, make_request("PUT", "/check", std::make_unique<PatternBody>(kEndless)),
        upload_head);
  std::vector<std::uint8_t> buf(65536);
  for (std::uint64_t seen = 0; seen < (4u << 20);) {
    auto n = run(runtime, download->body->read(buf));
    ASSERT_TRUE(n && *n > 0);
    seen += *n;
  }
  platform::shutdown_socket(fd);

  ASSERT_EQ(outcome.wait_for(10s), std::future_status::ready);
  (void)outcome.get();  // clean or not depends on where the cut fell
  EXPECT_EQ(handler->download->live, 0);
  EXPECT_EQ(handler->last_error(), "connection closed");
  auto rest = run(runtime, drain(*download->body));
  EXPECT_FALSE(rest);
  auto upload = upload_head->get_future().get();
  EXPECT_FALSE(upload);

  Client other = loop.client(handler);
  auto hello = run(runtime, other.request(make_request("GET", "/hello")));
  EXPECT_TRUE(text_of(runtime, hello).starts_with("200 hello"));
}

// Reads handed out in pieces of 1 to 97 bytes: every frame arrives split.
class ChoppyStream final : public ByteStream {
 public:
  explicit ChoppyStream(std::unique_ptr<ByteStream> inner) : inner_(std::move(inner)) {}
  Task<Result<std::size_t>> read_some(std::span<std::uint8_t> buf) override {
    next_ = next_ * 1103515245 + 12345;
    co_return co_await inner_->read_some(
        buf.first(std::min<std::size_t>(buf.size(), 1 + next_ % 97)));
  }
  Task<Result<void>> write(std::span<const std::uint8_t> buf) override {
    return inner_->write(buf);
  }
  Task<Result<void>> flush() override { return inner_->flush(); }
  Task<Result<void>> shutdown() override { return inner_->shutdown(); }
  void cancel() override { inner_->cancel(); }

 private:
  std::unique_ptr<ByteStream> inner_;
  std::uint32_t next_ = 1;
};

// Bodies that stop for a while in the middle, one way and back (the
// handler echoes the upload): what they gave before the pause must reach
// the other end during it, not wait in a buffer for bytes that may come
// much later or never.
TEST_P(StreamingTest, WhatABodyGaveBeforeAPauseArrivesDuringIt) {
  Client client = loop.client(handler);
  auto release = std::make_shared<Gate>();
  auto echo = run(runtime,
                  client.request(make_request(
                      "PUT", "/echo",
                      std::make_unique<SlowBody>(
                          SlowBody::Plan{.size = 2000, .chunk = 1000, .hang_at = 1000}, release))));
  ASSERT_TRUE(echo) << echo.error().to_string();
  auto first = std::make_shared<std::promise<Result<std::uint64_t>>>();
  auto& body = *echo->body;
  rt::spawn(runtime.executor(), [&body, first]() -> Task<void> {
    std::vector<std::uint8_t> buf(4096);
    std::uint64_t seen = 0;
    while (seen < 1000) {
      auto n = co_await body.read(buf);
      if (!n || *n == 0) {
        first->set_value(n ? Result<std::uint64_t>(seen) : Result<std::uint64_t>(n.error()));
        co_return;
      }
      seen += *n;
    }
    first->set_value(seen);
  });
  auto got = first->get_future();
  bool arrived = got.wait_for(5s) == std::future_status::ready;
  release->open();
  ASSERT_TRUE(arrived) << "the first 1000 bytes did not arrive during the pause";
  auto seen = got.get();
  ASSERT_TRUE(seen) << seen.error().to_string();
  EXPECT_EQ(*seen, 1000u);
  EXPECT_EQ(run(runtime, drain(body)).value_or(0), 1000u);
}

TEST_P(StreamingTest, BytesArrivingInTinyPiecesMakeNoDifference) {
  auto ends = loop.pair();
  auto outcome = loop.serve(std::make_unique<ChoppyStream>(std::move(ends.server)), ends.peer,
                            handler);
  Client client(loop.executor(), std::make_unique<ChoppyStream>(std::move(ends.client)), settings);
  auto echo = run(
      runtime, client.request(make_request("PUT", "/echo", std::make_unique<PatternBody>(300000))));
  ASSERT_TRUE(echo) << echo.error().to_string();
  PatternChecker checker;
  EXPECT_EQ(run(runtime, drain(*echo->body, &checker)).value_or(0), 300000u);
  EXPECT_FALSE(checker.mismatch());
  EXPECT_TRUE(run(runtime, client.close()));
  ASSERT_EQ(outcome.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(outcome.get());
}

INSTANTIATE_TEST_SUITE_P(Over, StreamingTest, ::testing::Values(Transport::Tcp, Transport::Tunnel),
                         transport_name);

}  // namespace
}  // namespace tarn::http2::testing
