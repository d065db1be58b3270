#include "errors.hpp"

#include <nghttp2/nghttp2.h>

#include <fmt/format.h>

#include <cctype>
#include <string>

namespace tarn::http2::detail {

namespace {
std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}
}  // namespace

Error session_error(int code) {
  if (code == NGHTTP2_ERR_BAD_CLIENT_MAGIC) {
    return Error::msg("peer did not open with the http/2 preface", ErrorKind::InvalidData);
  }
  if (code == NGHTTP2_ERR_FLOODED) {
    return Error::msg("peer flooded the connection", ErrorKind::InvalidData);
  }
  return Error::msg(lower(nghttp2_strerror(code)), ErrorKind::InvalidData);
}

Error protocol_error(std::string_view detail) {
  if (detail.empty()) return Error::msg("protocol error", ErrorKind::InvalidData);
  return Error::msg(fmt::format("protocol error: {}", lower(detail)), ErrorKind::InvalidData);
}

Error connection_closed() {
  return Error::custom(ErrorKind::ConnectionAborted, "connection closed");
}

Error stream_reset(std::uint32_t code, bool by_peer) {
  if (code == NGHTTP2_NO_ERROR && !by_peer) {
    return Error::custom(ErrorKind::UnexpectedEof, "stream closed before the body ended");
  }
  return Error::custom(ErrorKind::ConnectionReset,
                       fmt::format("stream reset{} with {}", by_peer ? " by peer" : "",
                                   nghttp2_http2_strerror(code)));
}

}  // namespace tarn::http2::detail
