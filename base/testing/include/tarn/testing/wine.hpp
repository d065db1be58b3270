// Whether the test runs under Wine (the Windows build's tests run there),
// for the few checks of Windows behaviour that Wine does not reproduce.
#pragma once

namespace tarn::testing {

// True in a Windows program that Wine runs (its ntdll exports
// wine_get_version); false on Windows itself and on every other system.
bool running_under_wine();

}  // namespace tarn::testing
