// Bytes from a client into an HTTP/2 server connection over an in-memory
// stream: frames of every type, header blocks (HPACK, CONTINUATION, the
// header-size limit) and bodies. The server must neither crash, leak nor
// hang, and every request it hands on must keep the limits it announced.
//
// The first input byte picks how the bytes arrive (in pieces of 1 to 255
// bytes, or 0: all at once); the rest follows the client preface, which is
// always sent, so that the fuzzer spends its time on frames.
#include "tarn/base/http.hpp"
#include "tarn/base/runtime.hpp"
#include "tarn/http2/server.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

namespace {

using namespace tarn;

// A small header limit, so that inputs reach it easily.
constexpr std::size_t kHeaderLimit = 2048;
// The most body bytes a handler reads before it answers: more than one
// small window, so that the server has to send WINDOW_UPDATE.
constexpr std::size_t kBodyLimit = 64 * 1024;

// Hands out the input, then the end of the stream; takes every write.
class InputStream final : public http2::ByteStream {
 public:
  InputStream(std::string_view input, std::size_t piece) : input_(input), piece_(piece) {}

  Task<Result<std::size_t>> read_some(std::span<std::uint8_t> buf) override {
    if (cancelled_) co_return Error::of_kind(ErrorKind::Interrupted);
    std::size_t n = std::min({buf.size(), input_.size(), piece_ ? piece_ : input_.size()});
    std::memcpy(buf.data(), input_.data(), n);
    input_.remove_prefix(n);
    co_return n;
  }
  Task<Result<void>> write(std::span<const std::uint8_t> buf) override {
    if (buf.empty()) std::abort();  // the server never writes nothing
    co_return ok();
  }
  Task<Result<void>> flush() override { co_return ok(); }
  Task<Result<void>> shutdown() override { co_return ok(); }
  void cancel() override { cancelled_ = true; }

 private:
  std::string_view input_;
  std::size_t piece_;
  bool cancelled_ = false;
};

// Checks what reaches it and reads some of the body before answering.
class CheckingHandler final : public http::Handler {
 public:
  Task<http::Response> handle(http::Request request) override {
    std::size_t bytes = request.method.size() + request.scheme.size() + request.authority.size() +
                        request.target.size();
    for (const auto& h : request.headers) {
      if (h.name.empty() || h.name[0] == ':') std::abort();  // pseudo-headers stay out
      for (char c : h.name) {
        if (c >= 'A' && c <= 'Z') std::abort();  // HTTP/2 names are lower case
      }
      bytes += h.name.size() + h.value.size();
    }
    if (bytes > kHeaderLimit) std::abort();
    if (request.method.empty()) std::abort();
    std::vector<std::uint8_t> buf(4096);
    std::size_t total = 0;
    while (total < kBodyLimit) {
      auto n = co_await request.body->read(buf);
      if (!n || *n == 0) break;
      if (*n > buf.size()) std::abort();
      total += *n;
    }
    co_return http::simple_response(200, std::string(std::min<std::size_t>(total, 70000), 'x'));
  }
};

rt::Runtime& runtime() {
  static rt::Runtime instance(1, 1);
  return instance;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  std::string input(kPreface);
  input.append(reinterpret_cast<const char*>(data) + 1, size - 1);

  http2::Settings settings;
  settings.max_header_bytes = kHeaderLimit;
  settings.stream_window = 16 * 1024;
  settings.connection_window = 32 * 1024;
  settings.max_concurrent_streams = 8;
  settings.body_buffer = 16 * 1024;
  settings.body_budget = 64 * 1024;
  settings.min_body_buffer = 4 * 1024;
  // No timers: the stream ends with the input, and nothing may wait
  // beyond it.
  settings.ping_after = std::chrono::milliseconds(0);
  settings.ping_timeout = std::chrono::milliseconds(0);
  settings.stall_timeout = std::chrono::milliseconds(0);
  settings.stream_budget = nullptr;

  auto stream = std::make_unique<InputStream>(input, data[0]);
  auto handler = std::make_shared<CheckingHandler>();
  (void)runtime().block_on(http2::serve(std::move(stream), handler, "192.0.2.1:1", settings));
  return 0;
}
