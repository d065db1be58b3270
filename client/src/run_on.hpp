// Small tools for coroutines that share state through a strand.
#pragma once

#include "tarn/base/runtime.hpp"

namespace tarn::client::detail {

using rt::run_on;

}  // namespace tarn::client::detail
