/*
 * Tells Wine from Windows by looking for a Wine export in the ntdll already loaded in the process.
 */
#include "support/environment.h"

#if defined(_WIN32)
#include <windows.h>
#endif

namespace dorvex::test {

bool RunningUnderWine() {
#if defined(_WIN32)
  HMODULE ntdll = ::GetModuleHandleA("ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
  return false;
#endif
}

}  // namespace dorvex::test
