// The error code of a GOAWAY the peer sent (RFC 9113 section 6.8): it sits
// beside the outermost text ("peer sent goaway with CODE: debug text") of
// the connection's error and of the errors of the streams the GOAWAY
// closed, so that callers tell a refusal's reason by the code
// (`error.outer_code() == goaway_error(kInadequateSecurity)`) and never by
// the text.
#pragma once

#include <cstdint>
#include <system_error>

namespace tarn::http2 {

const std::error_category& goaway_category();

inline std::error_code goaway_error(std::uint32_t code) {
  return {static_cast<int>(code), goaway_category()};
}

}  // namespace tarn::http2
