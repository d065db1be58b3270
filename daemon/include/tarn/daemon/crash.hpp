// The crash log: every panic becomes an error record (target "panic") and
// the file "crash.log" in the storage directory, which holds the crash text
// of the most recent panic. A daemon on the device has no terminal; this is
// how a panic leaves a trace.
#pragma once

#include "tarn/base/panic.hpp"

#include <filesystem>
#include <string>

namespace tarn::daemon {

// "thread '<name>' panicked at '<message>': <file>:<line>", or without the
// site when there is none.
std::string crash_text(const PanicInfo& info);

// Installs the crash-log hook as the process's panic hook, replacing the
// default one: from then on nothing about a panic goes to standard error.
void log_panics(std::filesystem::path storage);

}  // namespace tarn::daemon
