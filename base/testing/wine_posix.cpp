#include "tarn/testing/wine.hpp"

namespace tarn::testing {

bool running_under_wine() { return false; }

}  // namespace tarn::testing
