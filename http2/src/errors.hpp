// The errors of this library, in one place so their texts stay consistent.
#pragma once

#include "tarn/base/error.hpp"

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace tarn::http2::detail {

// A fatal error code of an nghttp2 call.
Error session_error(int code);
// The peer broke the protocol; `detail` is nghttp2's account of it.
Error protocol_error(std::string_view detail);
// A stream's body could not go on because the connection ended.
Error connection_closed();
// A stream was reset (by the peer when `by_peer`) with an HTTP/2 error code
// (RFC 9113 section 7), or closed before its body ended.
Error stream_reset(std::uint32_t code, bool by_peer);
// The peer was not heard from within `timeout` of a PING (kind TimedOut).
Error peer_silent(std::chrono::milliseconds timeout);
// A stream made no progress for `timeout` and was reset (kind TimedOut).
Error stream_stalled(std::chrono::milliseconds timeout);
// A stream made no progress for `timeout` while refused connections
// claimed places, and gave its place up (kind TimedOut).
Error stream_yielded(std::chrono::milliseconds timeout);
// While its streams held places others claimed, the peer took nothing
// written for `timeout` (kind TimedOut).
Error peer_took_nothing(std::chrono::milliseconds timeout);
// With no stream open, a write was not taken within `timeout` (kind
// TimedOut).
Error write_stalled(std::chrono::milliseconds timeout);
// "10 s", "250 ms".
std::string describe(std::chrono::milliseconds d);

}  // namespace tarn::http2::detail
