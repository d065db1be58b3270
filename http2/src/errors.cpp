#include "errors.hpp"
#include "tarn/base/text.hpp"
#include "tarn/http2/goaway.hpp"

#include <nghttp2/nghttp2.h>

#include <fmt/format.h>

#include <cctype>
#include <string>

namespace tarn::http2 {

namespace {

class GoawayCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "tarn.http2.goaway"; }
  std::string message(int value) const override {
    return fmt::format("peer sent goaway with {}", nghttp2_http2_strerror(std::uint32_t(value)));
  }
};

}  // namespace

const std::error_category& goaway_category() {
  static const GoawayCategory category;
  return category;
}

}  // namespace tarn::http2

namespace tarn::http2::detail {

Error session_error(int code) {
  if (code == NGHTTP2_ERR_BAD_CLIENT_MAGIC) {
    return Error::msg("peer did not open with the http/2 preface", ErrorKind::InvalidData);
  }
  if (code == NGHTTP2_ERR_FLOODED) {
    return Error::msg("peer flooded the connection", ErrorKind::InvalidData);
  }
  // Other codes take nghttp2's own text, lowercased to match the messages here.
  return Error::msg(ascii_lowercase(nghttp2_strerror(code)), ErrorKind::InvalidData);
}

Error protocol_error(std::string_view detail) {
  if (detail.empty()) return Error::msg("protocol error", ErrorKind::InvalidData);
  return Error::msg(fmt::format("protocol error: {}", ascii_lowercase(detail)),
                    ErrorKind::InvalidData);
}

Error connection_closed() {
  return Error::custom(ErrorKind::ConnectionAborted, "connection closed");
}

Error stream_reset(std::uint32_t code, bool by_peer) {
  // Only a local close without an error reads as a short body; a peer's reset with NO_ERROR is
  // still reported as a reset.
  if (code == NGHTTP2_NO_ERROR && !by_peer) {
    return Error::custom(ErrorKind::UnexpectedEof, "stream closed before the body ended");
  }
  // A refused stream was not processed at all (RFC 9113 section 8.7): its
  // own kind, so that a client can tell it is safe to try again.
  auto kind = code == NGHTTP2_REFUSED_STREAM ? ErrorKind::ConnectionRefused
                                             : ErrorKind::ConnectionReset;
  // For example, a refusal from the peer gives "stream reset by peer with REFUSED_STREAM".
  return Error::custom(kind, fmt::format("stream reset{} with {}", by_peer ? " by peer" : "",
                                         nghttp2_http2_strerror(code)));
}

std::string describe(std::chrono::milliseconds d) {
  // Only whole seconds are shortened: 10000 gives "10 s", 1500 stays "1500 ms", and 0 gives "0 s".
  if (d.count() % 1000 == 0) return fmt::format("{} s", d.count() / 1000);
  return fmt::format("{} ms", d.count());
}

Error peer_silent(std::chrono::milliseconds timeout) {
  return Error::custom(ErrorKind::TimedOut,
                       fmt::format("peer stopped answering: nothing received within {} of a ping",
                                   describe(timeout)));
}

Error write_stalled(std::chrono::milliseconds timeout) {
  return Error::custom(ErrorKind::TimedOut,
                       fmt::format("peer took nothing written for {} with no stream open",
                                   describe(timeout)));
}

Error stream_stalled(std::chrono::milliseconds timeout) {
  return Error::custom(ErrorKind::TimedOut,
                       fmt::format("stream made no progress for {}", describe(timeout)));
}

Error stream_yielded(std::chrono::milliseconds timeout) {
  return Error::custom(
      ErrorKind::TimedOut,
      fmt::format("stream made no progress for {} while others waited for its place",
                  describe(timeout)));
}

Error peer_took_nothing(std::chrono::milliseconds timeout) {
  return Error::custom(
      ErrorKind::TimedOut,
      fmt::format("peer took nothing written for {} while others waited for its streams' places",
                  describe(timeout)));
}

}  // namespace tarn::http2::detail
