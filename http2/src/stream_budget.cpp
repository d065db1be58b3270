#include "tarn/http2/stream_budget.hpp"

namespace tarn::http2 {

const std::shared_ptr<StreamBudget>& StreamBudget::process_wide() {
  static const auto budget = std::make_shared<StreamBudget>(kProcessStreams);
  return budget;
}

}  // namespace tarn::http2
