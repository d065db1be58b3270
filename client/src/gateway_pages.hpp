// The gateway's own answers when the device gave none: which status, and
// the reason as a page for browsers or as text for everything else.
#pragma once

#include "tarn/base/error.hpp"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarn::client::detail {

// What the person is told to do, beside the reason (from `tarn connect`,
// which knows the device's name).
struct FailureHints {
  std::string unreachable;  // the device could not be reached
  std::string not_paired;   // the device does not accept this computer
  std::string key_changed;  // the device's key is not the one paired with
};

struct OwnPage {
  int status = 502;
  std::string content_type;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // beyond type and length
};

// The answer to a request that met `error` on its way to the device:
// - the device turned the tunnel away (link's refusal_of): not paired,
//   403; busy, 503 with Retry-After; any other refusal, 502; each with
//   what the device said;
// - the tunnel's opening or handshake failed (a key that changed since
//   pairing, or a clock far off): 502, saying so;
// - silence (is_silence): 504, "the device stopped answering";
// - anything else: 502, "the device did not answer".
// `accept` is the request's Accept field: a browser (text/html) gets an
// HTML page, anyone else plain text.
OwnPage failure_page(const Error& error, std::string_view accept, const FailureHints& hints);

}  // namespace tarn::client::detail
