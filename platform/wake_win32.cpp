// The wake signal as a manual-reset event.
#include <windows.h>

#include "platform/wake.h"

namespace dorvex::platform {
namespace {
// Keeps the signal in an event that stays set through any number of waits until Lower resets it,
// so a raise before the wait is not lost.
HANDLE AsEvent(intptr_t h) { return reinterpret_cast<HANDLE>(h); }
}  // namespace

WakeSignal::WakeSignal()
    : handle_(reinterpret_cast<intptr_t>(CreateEventW(nullptr, TRUE, FALSE, nullptr))) {
  // CreateEventW returns null on failure, but the other methods test for -1.
  if (handle_ == 0) handle_ = -1;
}

WakeSignal::~WakeSignal() {
  if (handle_ != -1) CloseHandle(AsEvent(handle_));
}

bool WakeSignal::Valid() const { return handle_ != -1; }

void WakeSignal::Raise() {
  if (handle_ != -1) SetEvent(AsEvent(handle_));
}

void WakeSignal::Lower() {
  if (handle_ != -1) ResetEvent(AsEvent(handle_));
}

bool WakeSignal::Wait(int timeout_ms) {
  if (handle_ == -1) return false;
  // Without the test, -1 would still cast to INFINITE, but -5 would become about 49 days.
  const DWORD wait = timeout_ms < 0 ? INFINITE : static_cast<DWORD>(timeout_ms);
  return WaitForSingleObject(AsEvent(handle_), wait) == WAIT_OBJECT_0;
}

}  // namespace dorvex::platform
