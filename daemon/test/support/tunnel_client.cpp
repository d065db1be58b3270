/*
 * Gives a test thread plain blocking calls over a client that is asynchronous underneath. open()
 * takes a TCP socket descriptor, opens the encrypted tunnel on it with the given server key and
 * lays an HTTP/2 client over the resulting stream; requests then share that one client until the
 * destructor closes it. Opening, requests and closing pass through State::run, which starts a
 * coroutine on the runtime and parks the caller until it has a result.
 */
#include "tarn/testing/tunnel_client.hpp"

#include "tarn/http2/client.hpp"
#include "tarn/tunnel/connect.hpp"
#include "tarn/tunnel_http2/tunnel_http2.hpp"

#include <boost/asio/ip/tcp.hpp>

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
    (void)state_->run([](http2::Client& c) -> Task<Result<void>> { co_return co_await c.close(); }(
        *state_->client));
    state_->client.reset();
  }
}

Result<std::unique_ptr<TunnelClient>> TunnelClient::open(int fd, std::vector<std::uint8_t> key) {
  auto state = std::make_unique<State>();
  asio::ip::tcp::socket socket(state->runtime.executor());
  boost::system::error_code ec;
  // Once this succeeds the socket owns the descriptor and closes it; the caller must not.
  socket.assign(asio::ip::tcp::v4(), fd, ec);
  if (ec) return io_error(ec);
  auto stream = state->run([](asio::ip::tcp::socket s, std::vector<std::uint8_t> k)
                               -> Task<Result<tunnel::EncryptedTcpStream>> {
    tunnel::TunnelOptions options;
    options.server_public_key = k;
    co_return co_await tunnel::open_tunnel(std::move(s), options);
  }(std::move(socket), std::move(key)));
  if (!stream) return std::move(stream).error();
  state->client.emplace(state->runtime.executor(),
                        tunnel_http2::byte_stream(std::move(stream).value()), tunnel_http2::settings());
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
                        http::Headers headers, std::unique_ptr<http::Body> body) -> Task<Result<Reply>> {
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
