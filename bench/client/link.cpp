#include "link.hpp"

#include "tarn/http2/byte_stream.hpp"
#include "tarn/tunnel/connect.hpp"
#include "tarn/tunnel_http2/tunnel_http2.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <random>

namespace tarn::bench {

Task<Result<std::unique_ptr<http2::Client>>> open_link(const Executor& ex, const Device& device) {
  tunnel::TunnelOptions options;
  options.server_public_key = device.public_key;
  if (!device.client_key.empty()) options.local_private_key = device.client_key;
  TARN_CO_TRY(auto stream, co_await tunnel::connect_tunnel(device.endpoint, options));
  tunnel_http2::set_no_delay(stream.next_layer());
  co_return std::make_unique<http2::Client>(ex, tunnel_http2::byte_stream(std::move(stream)),
                                            tunnel_http2::settings());
}

http::Request make_request(std::string method, std::string target,
                           std::unique_ptr<http::Body> body) {
  http::Request req;
  req.method = std::move(method);
  req.scheme = "http";
  req.authority = "device";
  req.target = std::move(target);
  if (body) req.body = std::move(body);
  return req;
}

Task<Result<std::uint64_t>> drain(http::Body& body) {
  // One buffer, overwritten by every read, so memory stays the same whatever the body's length.
  std::vector<std::uint8_t> buf(256 * 1024);
  std::uint64_t total = 0;
  for (;;) {
    TARN_CO_TRY(auto n, co_await body.read(buf));
    if (n == 0) co_return total;
    total += n;
  }
}

Task<Result<std::uint64_t>> exchange(http2::Client& client, http::Request request, int expected,
                                     int also) {
  // Copied first, because the request is moved away below and the errors still have to name it.
  std::string what = request.method + " " + request.target;
  auto response = co_await client.request(std::move(request));
  if (!response) co_return std::move(response).error().context(what);
  // With the default `also` of 0 the second comparison matches no real status, so only `expected`
  // passes.
  if (response->status != expected && response->status != also) {
    co_return Error::msg(fmt::format("{}: status {}", what, response->status));
  }
  if (!response->body) co_return std::uint64_t{0};
  auto n = co_await drain(*response->body);
  if (!n) co_return std::move(n).error().context(what);
  co_return *n;
}

namespace {

// Owns the descriptor and closes it when the body is destroyed. The position is the descriptor's
// own offset, so a body can be read through only once.
class FileBody final : public http::Body {
 public:
  FileBody(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  ~FileBody() override { ::close(fd_); }
  Task<Result<std::size_t>> read(std::span<std::uint8_t> buf) override {
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n < 0) co_return Error::last_os_error().context("failed to read the upload");
    co_return static_cast<std::size_t>(n);
  }
  std::optional<std::uint64_t> length() const override { return size_; }

 private:
  int fd_;
  std::uint64_t size_;
};

// 1 MiB built on the first call and shared by all bodies; the fixed seed gives the same bytes in
// every run.
const std::vector<std::uint8_t>& pattern() {
  static const std::vector<std::uint8_t> bytes = [] {
    std::vector<std::uint8_t> v(1 << 20);
    std::mt19937_64 rng(7);
    for (auto& b : v) b = static_cast<std::uint8_t>(rng());
    return v;
  }();
  return bytes;
}

class PatternBody final : public http::Body {
 public:
  explicit PatternBody(std::uint64_t size) : size_(size) {}
  Task<Result<std::size_t>> read(std::span<std::uint8_t> buf) override {
    const auto& src = pattern();
    std::size_t at = static_cast<std::size_t>(pos_ % src.size());
    // The smallest of the room in the buffer, what is left of the body and what is left of the
    // block. With pos_ at 1048000 and plenty left of the other two, n is 576, and the next read
    // starts at the block's front. At pos_ == size_ it is 0, the end of the body.
    std::size_t n = static_cast<std::size_t>(
        std::min<std::uint64_t>({buf.size(), size_ - pos_, src.size() - at}));
    std::memcpy(buf.data(), src.data() + at, n);
    pos_ += n;
    co_return n;
  }
  std::optional<std::uint64_t> length() const override { return size_; }

 private:
  std::uint64_t size_;
  std::uint64_t pos_ = 0;
};

}  // namespace

Result<std::unique_ptr<http::Body>> file_body(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::last_os_error().context("failed to open " + path);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // The error is taken before close(), which may overwrite errno.
    auto e = Error::last_os_error().context("failed to stat " + path);
    ::close(fd);
    return e;
  }
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  return std::unique_ptr<http::Body>(
      std::make_unique<FileBody>(fd, static_cast<std::uint64_t>(st.st_size)));
}

std::unique_ptr<http::Body> pattern_body(std::uint64_t size) {
  return std::make_unique<PatternBody>(size);
}

}  // namespace tarn::bench
