// The HTTP/2 client: one connection over a byte stream, many requests.
#pragma once

#include "tarn/base/http.hpp"
#include "tarn/base/result.hpp"
#include "tarn/base/runtime.hpp"
#include "tarn/http2/byte_stream.hpp"
#include "tarn/http2/settings.hpp"

#include <chrono>
#include <memory>

namespace tarn::http2 {

class ClientConnection;

class Client {
 public:
  // Starts HTTP/2 with prior knowledge on `stream`; the connection runs on a
  // strand of `ex` until close() or until it fails.
  Client(const Executor& ex, std::unique_ptr<ByteStream> stream, Settings settings = {});
  // Closes the connection as close() does, without waiting. Response bodies
  // still being read keep it open until they end.
  ~Client();
  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;

  // Sends a request and waits for the response head. The request body (the
  // method, scheme, authority, target, headers and body of `request` are
  // used; an empty scheme is "http" and an empty target "/") is pulled as
  // the server's window allows; the response body streams in, the window
  // reopening as it is read. Fails when the connection or the stream ends
  // before the response head arrives. Any coroutine on any executor may
  // call it.
  //
  // Errors that tell what happened by their kind (request() and reads of
  // the response body alike):
  // - TimedOut: the peer stopped answering (Settings::ping_after and
  //   ping_timeout; the whole connection failed, wait() gives the same
  //   error), or the stream made no progress for Settings::stall_timeout
  //   and was reset.
  // - ConnectionRefused: the server refused the stream before processing
  //   any of it (REFUSED_STREAM, its stream budget was spent); the request
  //   may be sent again.
  // - ConnectionAborted: the connection had ended ("connection closed").
  Task<Result<http::Response>> request(http::Request request);

  // Sends GOAWAY, lets the open streams finish and waits for the
  // connection to end: success when it ended cleanly.
  Task<Result<void>> close();

  // Waits until the server has shown that it serves this connection: it
  // acknowledged our SETTINGS, which a server that turns connections away
  // before serving them (refuse(): its SETTINGS and a GOAWAY) never does.
  // Fails with the peer's GOAWAY when one came first, or with it, (its
  // error code beside the text, goaway.hpp), or with the connection's error
  // when it ended first ("connection closed" when that was clean). When
  // neither comes within `limit`, the connection ends with kind TimedOut
  // (the PING runs only while streams are open, so nothing else would end
  // it). Takes one round trip on a fresh connection, nothing once it has
  // passed.
  Task<Result<void>> ready(std::chrono::milliseconds limit);

  // Whether a response head has arrived on this connection. Any thread.
  bool answered() const;

  // Waits for the connection to end, without ending it. A peer that
  // vanished while requests were in flight ends it with a TimedOut error
  // within Settings::ping_after + ping_timeout of its last frame.
  Task<Result<void>> wait();

  // The strand the connection runs on. Coroutines that spawn here call
  // request() and read bodies without a hop to another thread per call.
  Executor executor() const;

 private:
  std::shared_ptr<ClientConnection> conn_;
};

}  // namespace tarn::http2
