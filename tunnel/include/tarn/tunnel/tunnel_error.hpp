// How opening a tunnel failed. The code sits beside the outermost text of
// the initiator's errors, so callers tell the cases apart by it: a device
// that is not there may come back, a changed key stays changed until
// someone pairs again.
#pragma once

#include "tarn/base/error.hpp"

#include <string_view>
#include <system_error>
#include <type_traits>

namespace tarn::tunnel {

// The outermost texts, one per code.
// The TCP connection could not be made.
inline constexpr std::string_view CONNECT_FAILED = "failed to connect";
// The daemon closed the connection without sending its handshake message:
// it did not accept the opening (wrong magic, a clock too far behind) or,
// since XK lets it check the first message against its own key, the
// server public key we used is not its key.
inline constexpr std::string_view OPENING_REFUSED = "tunnel opening refused";
// Any other failure after the opening was sent.
inline constexpr std::string_view HANDSHAKE_FAILED = "tunnel handshake failed";

enum class TunnelErrc {
  connect_failed = 1,  // CONNECT_FAILED
  opening_refused,     // OPENING_REFUSED
  handshake_failed,    // HANDSHAKE_FAILED
};

const std::error_category& tunnel_category();

inline std::error_code make_error_code(TunnelErrc e) {
  return {static_cast<int>(e), tunnel_category()};
}

// Puts the text of `code` in front of `cause`, with the code beside it.
Error tunnel_error(TunnelErrc code, Error cause);

}  // namespace tarn::tunnel

template <>
struct std::is_error_code_enum<tarn::tunnel::TunnelErrc> : std::true_type {};
