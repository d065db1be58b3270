// Whether a thread has gone to sleep in the kernel (waiting in a join, a
// lock, a condition), for tests that must act only once it waits.
#pragma once

#include <functional>

namespace tarn::testing {

// A probe on the calling thread, to be asked from another: true once the
// thread sleeps. Linux reads the thread's state from /proc; elsewhere the
// probe says so after a pause that a thread about to wait takes far less
// than.
std::function<bool()> sleep_probe();

}  // namespace tarn::testing
