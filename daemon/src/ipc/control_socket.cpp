#include "tarn/daemon/control_socket.hpp"
#include "tarn/base/log.hpp"
#include "tarn/base/text.hpp"

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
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
    std::size_t n = co_await socket.async_read_some(asio::buffer(buf),
                                                    asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::eof) break;
    if (ec) co_return io_error(ec).context("failed to read bytes");
    std::string_view chunk(buf, n);
    auto nul = chunk.find('\0');
    if (nul != std::string_view::npos) {
      request.append(chunk.substr(0, nul + 1));
      break;
    }
    request.append(chunk);
    // Tested after the append, so the text held never exceeds kMaxRequest plus one 8192-byte
    // chunk.
    if (request.size() > kMaxRequest) {
      co_return Error::msg(fmt::format("request longer than {} bytes", kMaxRequest));
    }
  }
  // No bytes at all is told apart from an empty request: a lone NUL makes the size 1, and the pop
  // below leaves "", which is still run as a command.
  if (request.empty()) co_return std::optional<std::string>();
  request.pop_back();
  co_return std::optional<std::string>(std::move(request));
}

// The reply for one connection: the command's reply text, nothing when the
// connection ended before its first byte, or the request's failure.
Task<Result<std::optional<std::string>>> answer(unix_socket::socket& socket,
                                                const CommandRunner& run, rt::Duration deadline) {
  auto strand = co_await asio::this_coro::executor;
  auto close = [&socket] {
    boost::system::error_code ignored;
    socket.close(ignored);
  };
  Result<std::optional<std::string>> request = std::optional<std::string>();
  {
    // The block limits the deadline to the read, so a slow command is not cut off by it. Expiry
    // closes the socket, which ends the pending read with an error; expired() is therefore tested
    // before the read's result, or a timeout would be reported as a plain read failure.
    rt::Deadline expiry(strand, deadline, close);
    request = co_await read_request(socket);
    if (expiry.expired()) co_return Error::msg("request timed out", ErrorKind::TimedOut);
  }
  TARN_CO_TRY(auto text, std::move(request));
  if (!text) co_return std::optional<std::string>();
  // Checked before the text is logged or run, so a command receives valid UTF-8.
  if (!is_valid_utf8(*text)) co_return Error::msg("failed to convert replied string to UTF-8");
  TARN_DEBUG(kIpcTarget, "got string from ipc: {}", *text);
  TARN_CO_TRY(auto reply, co_await run(std::move(*text)));
  co_return std::optional<std::string>(std::move(reply));
}

Task<void> serve_one(unix_socket::socket socket, const CommandRunner& run,
                     const IpcLimits& limits) {
  auto outcome = co_await answer(socket, run, limits.request_deadline);
  if (!outcome) {
    TARN_ERROR(kIpcTarget, "processing IPC reply errored: {}", outcome.error().message());
    co_return;
  }
  if (!*outcome) co_return;
  auto strand = co_await asio::this_coro::executor;
  rt::Deadline expiry(strand, limits.reply_deadline, [&socket] {
    boost::system::error_code ignored;
    socket.close(ignored);
  });
  boost::system::error_code ec;
  co_await asio::async_write(socket, asio::buffer(**outcome),
                             asio::redirect_error(asio::use_awaitable, ec));
  if (expiry.expired()) {
    TARN_ERROR(kIpcTarget, "IPC response errored: {}",
               Error::of_kind(ErrorKind::TimedOut).message());
  } else if (ec) {
    TARN_ERROR(kIpcTarget, "IPC response errored: {}", io_error(ec).message());
  }
}

// The accept loop, on a strand: a connection's deadlines close its socket
// from there, never while the loop is using it.
Task<Result<void>> serve(unix_socket::acceptor& acceptor, const CommandRunner& run,
                         const IpcLimits& limits) {
  auto strand = co_await asio::this_coro::executor;
  rt::RetryPause pause(limits.accept_pause_first, limits.accept_pause_most);
  for (;;) {
    boost::system::error_code ec;
    unix_socket::socket socket(strand);
    co_await acceptor.async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      auto kind = rt::classify_accept_failure(ec);
      if (kind == rt::AcceptFailure::Retry) continue;
      if (kind == rt::AcceptFailure::Other) {
        co_return io_error(ec).context("failed to accept a connection");
      }
      // Only the first failure of a run is logged, so a lasting shortage does not flood the log;
      // the count is logged once an accept succeeds.
      if (pause.failures() == 0) {
        TARN_ERROR(kIpcTarget, "failed to accept a connection: {}; trying again",
                   io_error(ec).message());
      }
      co_await rt::sleep_for(pause.next());
      continue;
    }
    if (pause.failures() > 0) {
      TARN_INFO(kIpcTarget, "accepting connections again after {} failed attempts",
                pause.failures());
      pause.reset();
    }
    co_await serve_one(std::move(socket), run, limits);
  }
}

}  // namespace

Task<Result<ControlAcceptor>> listen_control_socket(fs::path socket_path, Executor ex) {
  auto removed = co_await rt::blocking([&]() -> Result<void> {
    std::error_code ec;
    auto status = fs::symlink_status(socket_path, ec);
    if (ec || !fs::exists(status)) return {};
    if (!fs::remove(socket_path, ec) && ec) return Error::io(ec);
    return {};
  });
  if (!removed) {
    co_return std::move(removed).error().context(
        "failed to delete previous socket! is the server still running?");
  }
  ControlAcceptor acceptor(asio::make_strand(ex));
  boost::system::error_code ec;
  unix_socket::endpoint endpoint(socket_path.string());
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) co_return io_error(ec).context("failed to bind to unix socket");
  co_return acceptor;
}

Task<Result<void>> serve_control_socket(ControlAcceptor acceptor, CommandRunner run,
                                        IpcLimits limits) {
  auto strand = acceptor.get_executor();
  co_return co_await rt::run_on(strand, serve(acceptor, run, limits));
}

Task<Result<void>> unix_server(fs::path socket_path, CommandRunner run, IpcLimits limits) {
  auto acceptor = co_await listen_control_socket(socket_path, co_await asio::this_coro::executor);
  if (!acceptor) co_return std::move(acceptor).error();
  co_return co_await serve_control_socket(std::move(*acceptor), std::move(run), limits);
}

}  // namespace tarn::daemon
