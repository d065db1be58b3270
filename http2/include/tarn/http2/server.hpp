// The HTTP/2 server: serves one connection over a byte stream.
#pragma once

#include "tarn/base/http.hpp"
#include "tarn/base/result.hpp"
#include "tarn/base/runtime.hpp"
#include "tarn/http2/byte_stream.hpp"
#include "tarn/http2/settings.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace tarn::http2 {

// Serves HTTP/2 with prior knowledge on `stream` until the connection ends.
// Every request runs `handler` in a task of its own; `peer` becomes each
// request's peer address. `computer` names who the connection serves (its
// key, or its address): its streams count toward that computer's share of
// the stream budget as well as the connection's own (empty: the connection
// is a computer of its own). The connection and all its request tasks run on
// one strand of the caller's executor; the operation completes after the
// last of them ended.
//
// Succeeds when the peer ends the connection cleanly: it closes the stream
// between frames or the connection winds down after a GOAWAY without error.
// Fails when the stream fails, the peer breaks the protocol (a peer that
// does not open with the HTTP/2 preface, such as an HTTP/1.1 client, among
// them), or the peer sends GOAWAY with an error code.
Task<Result<void>> serve(std::unique_ptr<ByteStream> stream, std::shared_ptr<http::Handler> handler,
                         std::string peer, Settings settings = {}, std::string computer = {});

// GOAWAY error codes a refusal may carry (RFC 9113 section 7): the peer
// tells the reasons apart by the code, the debug text is for people.
// Too much load: try again later.
inline constexpr std::uint32_t kEnhanceYourCalm = 0xb;
// This peer is not let in, and trying again will not change that.
inline constexpr std::uint32_t kInadequateSecurity = 0xc;

// Turns a connection away before serving anything on it: sends the server's
// SETTINGS and a GOAWAY with `error_code` whose debug data is `reason`,
// ends the sending direction, and reads (and drops) what the peer sends
// until it closes or `linger` has passed, so that the GOAWAY is not lost to
// a reset caused by unread data (with no linger it returns at once).
Task<Result<void>> refuse(std::unique_ptr<ByteStream> stream, std::uint32_t error_code,
                          std::string reason, std::chrono::milliseconds linger);

}  // namespace tarn::http2
