/*
 * Runs text commands received on a Unix stream socket, taking each connection from accept to reply
 * before accepting the next. The server removes an old entry at the socket path, binds and
 * listens, then passes each accepted socket to a coroutine that owns it. There the bytes become
 * one request, the supplied runner turns it into a reply, and the reply is written back. A failure
 * to read, run or write is logged and ends just that connection.
 */
#include "tarn/base/log.hpp"
#include "tarn/base/text.hpp"
#include "tarn/daemon/ipc.hpp"

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/write.hpp>

namespace tarn::daemon {

namespace fs = std::filesystem;
using unix_socket = asio::local::stream_protocol;

namespace {

// Collects the request: the bytes up to and including the first NUL, or up
// to the end of the stream. The terminator (or the last byte, when there is
// none) is then dropped.
Task<Result<std::optional<std::string>>> read_request(unix_socket::socket& socket) {
  std::string request;
  char buf[8192];
  for (;;) {
    boost::system::error_code ec;
    // One read may return only part of a request. If "bundles" and its NUL arrive as "bund" and
    // then "les" with the NUL, the first chunk is appended whole, the second ends the loop, and
    // the result is "bundles".
    std::size_t n = co_await socket.async_read_some(asio::buffer(buf),
                                                    asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::eof) break;
    if (ec) co_return io_error(ec).context("failed to read bytes");
    std::string_view chunk(buf, n);
    auto nul = chunk.find('\0');
    if (nul != std::string_view::npos) {
      // Bytes after the NUL in this chunk are discarded: a connection carries one request.
      request.append(chunk.substr(0, nul + 1));
      break;
    }
    request.append(chunk);
    if (request.size() > kMaxRequest) {
      co_return Error::msg(fmt::format("request longer than {} bytes", kMaxRequest));
    }
  }
  // Empty here means the stream ended before any byte came. A lone NUL gets past this test and
  // yields an empty request.
  if (request.empty()) co_return std::optional<std::string>();
  request.pop_back();
  co_return std::optional<std::string>(std::move(request));
}

// The reply for one connection: the command's reply text, nothing when the
// connection ended before its first byte, or the request's failure.
Task<Result<std::optional<std::string>>> answer(unix_socket::socket& socket,
                                                const CommandRunner& run) {
  TARN_CO_TRY(auto request, co_await read_request(socket));
  if (!request) co_return std::optional<std::string>();
  if (!is_valid_utf8(*request)) co_return Error::msg("failed to convert replied string to UTF-8");
  TARN_DEBUG(kIpcTarget, "got string from ipc: {}", *request);
  TARN_CO_TRY(auto reply, co_await run(std::move(*request)));
  co_return std::optional<std::string>(std::move(reply));
}

Task<void> serve_one(unix_socket::socket socket, const CommandRunner& run) {
  auto outcome = co_await answer(socket, run);
  if (!outcome) {
    TARN_ERROR(kIpcTarget, "processing IPC reply errored: {}", outcome.error().message());
    co_return;
  }
  // A connection that sent nothing gets no reply and no log line.
  if (!*outcome) co_return;
  boost::system::error_code ec;
  // asio::buffer does not copy, so outcome has to outlive the awaited write.
  co_await asio::async_write(socket, asio::buffer(**outcome),
                             asio::redirect_error(asio::use_awaitable, ec));
  if (ec) TARN_ERROR(kIpcTarget, "IPC response errored: {}", io_error(ec).message());
}

}  // namespace

Task<Result<void>> unix_server(fs::path socket_path, CommandRunner run) {
  auto removed = co_await rt::blocking([&]() -> Result<void> {
    std::error_code ec;
    auto status = fs::symlink_status(socket_path, ec);
    if (ec || !fs::exists(status)) return {};
    // remove() returns false without an error when the entry has vanished since the check; that
    // counts as success.
    if (!fs::remove(socket_path, ec) && ec) return Error::io(ec);
    return {};
  });
  if (!removed) {
    co_return std::move(removed).error().context(
        "failed to delete previous socket! is the server still running?");
  }
  auto ex = co_await asio::this_coro::executor;
  unix_socket::acceptor acceptor(ex);
  boost::system::error_code ec;
  unix_socket::endpoint endpoint(socket_path.string());
  // A step is skipped once an earlier one has failed, so the error returned is that of the first
  // failing step.
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) co_return io_error(ec).context("failed to bind to unix socket");
  for (;;) {
    unix_socket::socket socket(ex);
    co_await acceptor.async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return ok();
    co_await serve_one(std::move(socket), run);
  }
}

}  // namespace tarn::daemon
