// Test support: loopback connections, a deterministic byte pattern, and a
// handler with routes that exercise streaming and concurrency.
#pragma once

#include "tarn/base/detail/resumer.hpp"
#include "tarn/base/http.hpp"
#include "tarn/base/runtime.hpp"
#include "tarn/http2/client.hpp"
#include "tarn/http2/server.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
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
class TestHandler final : public http::Handler {
 public:
  Task<http::Response> handle(http::Request request) override;

  std::shared_ptr<BodyStats> download = std::make_shared<BodyStats>();
  std::atomic<bool> released{false};
  Gate ignore_gate;
  std::atomic<std::uint64_t> credit{0};  // bytes /trickle may still read
  std::atomic<std::uint64_t> consumed{0};
  std::atomic<int> finished{0};          // handlers that returned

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
    std::string peer;    // the client's address as the server sees it
    int client_fd = -1;  // to cut the connection off
  };
  Ends pair();
  // The settings the transport calls for.
  Settings settings() const;
  // Starts serving; the future holds the outcome.
  std::future<Result<void>> serve(std::unique_ptr<ByteStream> stream, std::string peer,
                                  std::shared_ptr<http::Handler> handler);
  // Starts serving a new connection and returns a client on it.
  Client client(std::shared_ptr<http::Handler> handler,
                std::future<Result<void>>* outcome = nullptr);
  Executor executor() { return runtime_.executor(); }

 private:
  rt::Runtime& runtime_;
  Transport transport_;
  tcp::acceptor acceptor_;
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
