#include "tarn/testing/wine.hpp"

#include <windows.h>

namespace tarn::testing {

bool running_under_wine() {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

}  // namespace tarn::testing
