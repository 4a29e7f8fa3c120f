// The library's main unit: start-up and shutdown of the two subsystems, in order.
// The host interface comes first (an empty class registry), then the telephony component
// registers its class; shutdown frees the registry.
#include "addin/component.h"
#include "component/TelephonyComponent.h"
#include "platform/thread.h"

namespace {

void LibraryStart() {
  dorvex::addin::StartHostInterface();
  dorvex::RegisterTelephonyComponent();
}

void LibraryStop() {
  dorvex::addin::StopHostInterface();
  // Name lookups that have finished: collected, and their hold on the library released.
  dorvex::platform::ReapHelperThreads();
}

}  // namespace

#if defined(_WIN32)
#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
  try {
    if (reason == DLL_PROCESS_ATTACH) {
      LibraryStart();
    } else if (reason == DLL_PROCESS_DETACH) {
      LibraryStop();
    }
  } catch (...) {
    return reason == DLL_PROCESS_ATTACH ? FALSE : TRUE;
  }
  return TRUE;
}
#else
// As DllMain does: nothing thrown here may reach the loader, which would end the host.
__attribute__((constructor)) static void DorvexLoad() {
  try {
    LibraryStart();
  } catch (...) {
  }
}
__attribute__((destructor)) static void DorvexUnload() {
  try {
    LibraryStop();
  } catch (...) {
  }
}
#endif
