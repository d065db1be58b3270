/*
 * Wraps the cause of a failed tunnel opening in a fixed text and a code, both of which callers can
 * compare against.
 */
#include "tarn/tunnel/tunnel_error.hpp"

#include <string>

namespace tarn::tunnel {

namespace {

// The switch has no default, so values outside the enum fall through to the last return.
std::string_view text_of(int value) {
  switch (static_cast<TunnelErrc>(value)) {
    case TunnelErrc::connect_failed: return CONNECT_FAILED;
    case TunnelErrc::opening_refused: return OPENING_REFUSED;
    case TunnelErrc::handshake_failed: return HANDSHAKE_FAILED;
  }
  return "unknown tunnel failure";
}

class Category final : public std::error_category {
 public:
  const char* name() const noexcept override { return "tarn.tunnel.open"; }
  std::string message(int value) const override { return std::string(text_of(value)); }
};

}  // namespace

const std::error_category& tunnel_category() {
  static const Category category;
  return category;
}

// Takes its text from the same lookup as the category, so message and code agree.
Error tunnel_error(TunnelErrc code, Error cause) {
  return std::move(cause).context(std::string(text_of(static_cast<int>(code))), code);
}

}  // namespace tarn::tunnel
