#include "tarn/testing/tunnel_client.hpp"

#include "tarn/http2/client.hpp"
#include "tarn/tunnel/connect.hpp"
#include "tarn/tunnel_http2/tunnel_http2.hpp"

#include "tarn/base/timer.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>

#include <future>

namespace tarn::testing {

struct TunnelClient::State {
  // Declared before the client, so it is destroyed after it: the client is built on this runtime's
  // executor.
  rt::Runtime runtime{2, 1};
  std::optional<http2::Client> client;

  // Blocks until the task ends, then returns its value or rethrows its exception through the
  // promise. The coroutine refers to the promise in this stack frame, so the wait must not be
  // given a timeout that lets the frame go first.
  template <class T>
  T run(Task<T> task) {
    std::promise<T> promise;
    // The coroutine lambda takes parameters instead of captures: parameters live in its own frame,
    // captures would die with the temporary closure.
    asio::co_spawn(
        runtime.executor(),
        [](Task<T> task, std::promise<T>& promise) -> Task<void> {
          promise.set_value(co_await std::move(task));
        }(std::move(task), promise),
        [&](std::exception_ptr e) {
          if (e) promise.set_exception(e);
        });
    return promise.get_future().get();
  }
};

TunnelClient::TunnelClient(std::unique_ptr<State> state) : state_(std::move(state)) {}

TunnelClient::~TunnelClient() {
  if (state_->client) {
    (void)state_->run([](http2::Client& c) -> Task<Result<void>> {
      co_return co_await c.close();
    }(*state_->client));
    state_->client.reset();
  }
}

namespace {

Result<tunnel::EncryptedTcpStream> open_stream(TunnelClient::State& state, int fd,
                                               std::vector<std::uint8_t> server_key,
                                               std::vector<std::uint8_t> client_key) {
  asio::ip::tcp::socket socket(state.runtime.executor());
  boost::system::error_code ec;
  socket.assign(asio::ip::tcp::v4(), fd, ec);
  if (ec) return io_error(ec);
  return state.run(
      [](asio::ip::tcp::socket s, std::vector<std::uint8_t> server,
         std::vector<std::uint8_t> client) -> Task<Result<tunnel::EncryptedTcpStream>> {
        tunnel::TunnelOptions options;
        options.server_public_key = server;
        if (!client.empty()) options.local_private_key = client;
        co_return co_await tunnel::open_tunnel(std::move(s), options);
      }(std::move(socket), std::move(server_key), std::move(client_key)));
}

constexpr std::size_t kFrameHeader = 9;
constexpr std::uint8_t kGoaway = 0x7;

std::uint32_t u32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}

}  // namespace

Result<TunnelClient::Refusal> TunnelClient::refusal(int fd, std::vector<std::uint8_t> server_key,
                                                    std::vector<std::uint8_t> client_key,
                                                    std::chrono::milliseconds timeout) {
  State state;
  TARN_TRY(auto stream, open_stream(state, fd, std::move(server_key), std::move(client_key)));
  return state.run([](tunnel::EncryptedTcpStream stream,
                      std::chrono::milliseconds timeout) -> Task<Result<Refusal>> {
    auto ex = co_await asio::this_coro::executor;
    rt::Deadline deadline(ex, timeout, [&stream] {
      boost::system::error_code ignored;
      stream.next_layer().cancel(ignored);
    });
    std::vector<std::uint8_t> got;
    std::uint8_t buf[4096];
    for (;;) {
      // Frame by frame: SETTINGS first, then the GOAWAY.
      std::size_t at = 0;
      while (got.size() >= at + kFrameHeader) {
        std::size_t length = std::size_t(got[at]) << 16 | std::size_t(got[at + 1]) << 8 |
                             got[at + 2];
        if (got.size() < at + kFrameHeader + length) break;
        if (got[at + 3] == kGoaway && length >= 8) {
          const std::uint8_t* payload = got.data() + at + kFrameHeader;
          co_return Refusal{u32(payload + 4),
                            std::string(reinterpret_cast<const char*>(payload + 8), length - 8)};
        }
        at += kFrameHeader + length;
      }
      boost::system::error_code ec;
      auto n = co_await stream.async_read_some(asio::buffer(buf),
                                               asio::redirect_error(asio::use_awaitable, ec));
      if (deadline.expired()) co_return Error::msg("no GOAWAY came: the tunnel is served");
      if (ec) co_return io_error(ec).context("the tunnel ended before a GOAWAY");
      got.insert(got.end(), buf, buf + n);
    }
  }(std::move(stream), timeout));
}

Result<std::unique_ptr<TunnelClient>> TunnelClient::open(int fd, std::vector<std::uint8_t> key,
                                                         std::vector<std::uint8_t> client_key) {
  auto state = std::make_unique<State>();
  auto stream = open_stream(*state, fd, std::move(key), std::move(client_key));
  if (!stream) return std::move(stream).error();
  state->client.emplace(state->runtime.executor(),
                        tunnel_http2::byte_stream(std::move(stream).value()),
                        tunnel_http2::settings());
  return std::unique_ptr<TunnelClient>(new TunnelClient(std::move(state)));
}

Result<TunnelClient::Reply> TunnelClient::request(std::string method, std::string target,
                                                  http::Headers headers, std::string body) {
  return request_streamed(std::move(method), std::move(target), std::move(headers),
                          http::string_body(std::move(body)));
}

Result<TunnelClient::Reply> TunnelClient::request_streamed(std::string method, std::string target,
                                                           http::Headers headers,
                                                           std::unique_ptr<http::Body> body) {
  return state_->run([](http2::Client& client, std::string method, std::string target,
                        http::Headers headers,
                        std::unique_ptr<http::Body> body) -> Task<Result<Reply>> {
    http::Request req;
    req.method = std::move(method);
    req.scheme = "http";
    req.authority = "device";
    req.target = std::move(target);
    req.headers = std::move(headers);
    req.body = std::move(body);
    TARN_CO_TRY(auto response, co_await client.request(std::move(req)));
    Reply reply;
    reply.status = response.status;
    reply.headers = std::move(response.headers);
    if (response.body) {
      TARN_CO_TRY(reply.body, co_await http::read_to_string(*response.body, std::size_t(1) << 30));
    }
    co_return reply;
  }(*state_->client, std::move(method), std::move(target), std::move(headers), std::move(body)));
}

}  // namespace tarn::testing
