// Running a piece of a connection's work on its strand from anywhere.
#pragma once

#include "tarn/base/runtime.hpp"

namespace tarn::http2::detail {

using rt::run_on;

}  // namespace tarn::http2::detail
