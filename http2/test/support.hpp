// Test support: loopback connections, a deterministic byte pattern, and a
// handler with routes that exercise streaming and concurrency.
#pragma once

#include "tarn/base/platform/tcp.hpp"

#include "tarn/base/detail/resumer.hpp"
#include "tarn/base/http.hpp"
#include "tarn/base/runtime.hpp"
#include "tarn/http2/client.hpp"
#include "tarn/http2/server.hpp"

#include <gtest/gtest.h>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tarn::http2::testing {

using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

inline constexpr std::uint64_t kEndless = std::numeric_limits<std::uint64_t>::max();

// The pattern byte at every offset of a stream: a function of the offset
// only, so any piece can be made or checked on its own.
void fill_pattern(std::uint64_t offset, std::span<std::uint8_t> out);

class PatternChecker {
 public:
  void feed(std::span<const std::uint8_t> data);
  std::uint64_t seen() const { return pos_; }
  // The offset of the first byte that differs, if any.
  std::optional<std::uint64_t> mismatch() const { return mismatch_; }

 private:
  std::uint64_t pos_ = 0;
  std::optional<std::uint64_t> mismatch_;
  std::vector<std::uint8_t> expected_;
};

// Shared counters a PatternBody reports to.
struct BodyStats {
  std::atomic<std::uint64_t> pulled{0};
  std::atomic<std::uint64_t> reads{0};  // reads that gave bytes
  std::atomic<int> live{0};
};

// A body of `size` pattern bytes (kEndless: never ends, length unknown);
// fails after `fail_at` bytes when set.
class PatternBody final : public http::Body {
 public:
  PatternBody(std::uint64_t size, std::shared_ptr<BodyStats> stats = nullptr,
              std::optional<std::uint64_t> fail_at = std::nullopt);
  ~PatternBody() override;
  Task<Result<std::size_t>> read(std::span<std::uint8_t> buf) override;
  std::optional<std::uint64_t> length() const override;

 private:
  std::uint64_t size_;
  std::uint64_t pos_ = 0;
  std::shared_ptr<BodyStats> stats_;
  std::optional<std::uint64_t> fail_at_;
};

// Reads a body to its end, checking it against the pattern when `checker`.
Task<Result<std::uint64_t>> drain(http::Body& body, PatternChecker* checker = nullptr,
                                  std::size_t chunk = 65536);

// A gate coroutines wait at until it opens; usable from any thread.
class Gate {
 public:
  Task<void> wait();
  void open();
  void close();

 private:
  std::mutex mutex_;
  bool open_ = false;
  std::vector<tarn::detail::Resumer<>> waiters_;
};

Task<void> sleep_for(std::chrono::milliseconds d);

// Whether `done()` holds within `limit`, asked every 10 ms.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  for (auto waited = std::chrono::milliseconds(0); waited < limit && !done();
       waited += std::chrono::milliseconds(10)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

// Waits until `value` stops changing (a sender stalled), 5 s at most, and
// returns its last value.
std::uint64_t settled(const std::atomic<std::uint64_t>& value);

// A request body the client sends: `chunk` pattern bytes at a time with
// `pause` between them, `size` bytes in all; after `hang_at` bytes it sends
// nothing more until `release` opens.
class SlowBody final : public http::Body {
 public:
  struct Plan {
    std::uint64_t size = 0;
    std::size_t chunk = 1024;
    std::chrono::milliseconds pause{0};
    std::optional<std::uint64_t> hang_at;
  };
  // `release` must be given with `hang_at`, and opened before the test ends.
  SlowBody(Plan plan, std::shared_ptr<Gate> release = nullptr,
           std::shared_ptr<BodyStats> stats = nullptr);
  ~SlowBody() override;
  Task<Result<std::size_t>> read(std::span<std::uint8_t> buf) override;
  std::optional<std::uint64_t> length() const override { return plan_.size; }

 private:
  Plan plan_;
  std::shared_ptr<Gate> release_;
  std::shared_ptr<BodyStats> stats_;
  std::uint64_t pos_ = 0;
  bool released_ = false;
};

// The frames that passed one end of a connection, by type (RFC 9113
// section 6), counted as they go by.
struct FrameLog {
  static constexpr int kTypes = 10;
  std::atomic<int> sent[kTypes] = {};
  std::atomic<int> received[kTypes] = {};
  std::atomic<int> ping_acks_sent{0};
  std::atomic<int> ping_acks_received{0};
  std::atomic<int> rst_codes_sent[16] = {};  // by error code
  // Writes and flushes through the spy that began and that ended: one that
  // stays begun and not ended is waiting for its stream to take it.
  std::atomic<int> writes_begun{0};
  std::atomic<int> writes_ended{0};
};

// Wraps a server's end of a connection and logs the frames through it.
class FrameSpy final : public ByteStream {
 public:
  FrameSpy(std::unique_ptr<ByteStream> inner, std::shared_ptr<FrameLog> log);
  Task<Result<std::size_t>> read_some(std::span<std::uint8_t> buf) override;
  Task<Result<void>> write(std::span<const std::uint8_t> buf) override;
  Task<Result<void>> flush() override;
  Task<Result<void>> shutdown() override { return inner_->shutdown(); }
  void cancel() override { inner_->cancel(); }

  // Follows frame boundaries in one direction.
  class Parser {
   public:
    explicit Parser(std::size_t preface) : skip_(preface) {}
    // Calls on_frame(type, flags, first payload bytes) for every frame header.
    template <class F>
    void feed(std::span<const std::uint8_t> data, F&& on_frame);

   private:
    std::size_t skip_;
    std::uint8_t header_[13] = {};
    std::size_t have_ = 0;
    std::size_t want_ = 9;
  };

 private:
  std::unique_ptr<ByteStream> inner_;
  std::shared_ptr<FrameLog> log_;
  Parser in_{24}, out_{0};
};

// Wraps a client's end of a connection so that the link can be made to go
// silent, as when a peer vanishes without closing: from then on writes are
// swallowed and reads never complete (until cancelled). Broken: reads and
// writes fail. Deaf: writes go through, reads never complete, as from a
// peer that stopped reading.
class Cuttable final : public ByteStream {
 public:
  enum State { Open, Silent, Broken, Deaf };
  Cuttable(std::unique_ptr<ByteStream> inner, std::shared_ptr<std::atomic<int>> state)
      : inner_(std::move(inner)), state_(std::move(state)) {}
  Task<Result<std::size_t>> read_some(std::span<std::uint8_t> buf) override;
  Task<Result<void>> write(std::span<const std::uint8_t> buf) override;
  Task<Result<void>> flush() override;
  Task<Result<void>> shutdown() override;
  void cancel() override {
    cancelled_ = true;
    inner_->cancel();
  }

 private:
  std::unique_ptr<ByteStream> inner_;
  std::shared_ptr<std::atomic<int>> state_;
  bool cancelled_ = false;
};

// Routes:
//   GET  /hello          "hello <method> <target> <peer> <x-test>"
//   GET  /pattern/<n>    n pattern bytes, length known
//   GET  /endless        pattern bytes without end (stats: download)
//   GET  /fail/<n>       a body that fails after n bytes
//   GET  /wait           waits until `released` is set (10 s at most); "released" or "timed out"
//   GET  /panic          the handler panics
//   PUT  /echo           the request body itself becomes the response body
//   PUT  /check          reads the body against the pattern; "ok <n>" or the failure
//   PUT  /ignore         waits at `ignore_gate`, then answers without reading
//   PUT  /trickle        reads 16 KiB whenever `credit` allows, to the end
//   GET  /stuck          a body that gives 1000 bytes and then nothing until
//                        `stuck_gate` opens (stats: download)
class TestHandler final : public http::Handler {
 public:
  Task<http::Response> handle(http::Request request) override;

  std::shared_ptr<BodyStats> download = std::make_shared<BodyStats>();
  std::atomic<bool> released{false};
  Gate ignore_gate;
  std::shared_ptr<Gate> stuck_gate = std::make_shared<Gate>();
  std::atomic<std::uint64_t> credit{0};  // bytes /trickle may still read
  std::atomic<std::uint64_t> consumed{0};
  std::atomic<int> finished{0};  // handlers that returned

  std::string last_error() const;
  void set_last_error(std::string e);

 private:
  mutable std::mutex mutex_;
  std::string last_error_;
};

enum class Transport { Tcp, Tunnel };
std::string transport_name(const ::testing::TestParamInfo<Transport>& info);

// Loopback connections in one of two transports: plain TCP, or the
// encrypted tunnel stream over TCP (its handshake run in memory).
class Loopback {
 public:
  Loopback(rt::Runtime& runtime, Transport transport);

  struct Ends {
    std::unique_ptr<ByteStream> server;
    std::unique_ptr<ByteStream> client;
    std::string peer;                    // the client's address as the server sees it
    platform::SocketHandle client_fd{};  // to cut the connection off
    platform::SocketHandle server_fd{};  // to see what the server's socket holds
  };
  Ends pair();
  // The settings the transport calls for.
  Settings settings() const;
  // Starts serving with server_settings, for `computer` (see http2::serve);
  // the future holds the outcome.
  std::future<Result<void>> serve(std::unique_ptr<ByteStream> stream, std::string peer,
                                  std::shared_ptr<http::Handler> handler,
                                  std::string computer = {});
  // Starts serving a new connection and returns a client on it (with
  // client_settings).
  Client client(std::shared_ptr<http::Handler> handler,
                std::future<Result<void>>* outcome = nullptr);
  Executor executor() { return runtime_.executor(); }

 private:
  rt::Runtime& runtime_;
  Transport transport_;
  tcp::acceptor acceptor_;

 public:
  // What serve() and client() use; settings() until a test changes them.
  Settings server_settings = settings();
  Settings client_settings = settings();
};

// Runtime::block_on for results that are not default-constructible.
template <class T>
T run(rt::Runtime& runtime, Task<T> task) {
  std::optional<T> out;
  runtime.block_on([](std::optional<T>& out, Task<T> t) -> Task<void> {
    out.emplace(co_await std::move(t));
  }(out, std::move(task)));
  return std::move(*out);
}

http::Request make_request(std::string method, std::string target,
                           std::unique_ptr<http::Body> body = nullptr);

}  // namespace tarn::http2::testing
