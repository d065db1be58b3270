#include "tarn/http2/stream_budget.hpp"

namespace tarn::http2 {

StreamBudget* StreamBudget::process_wide() {
  // Never destroyed: connections may still give places back while the
  // process exits.
  static auto* budget = new StreamBudget(kProcessStreams, kConnectionStreams, kReservedStreams,
                                        kProcessExtraWindow);
  return budget;
}

}  // namespace tarn::http2
