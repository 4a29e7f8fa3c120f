// Windows threads. A helper thread holds a reference to this module and drops it as it exits
// (FreeLibraryAndExitThread), so the module cannot be unloaded under it.
#include <windows.h>

#include <atomic>

#include "platform/thread.h"

namespace dorvex::platform {
namespace {

std::atomic<size_t> g_helpers{0};

DWORD WINAPI RunBody(LPVOID arg) {
  auto* body = static_cast<std::function<void()>*>(arg);
  try {
    (*body)();
  } catch (...) {
    // Nothing may leave a thread of ours.
  }
  return 0;
}

struct Helper {
  HMODULE module = nullptr;
  std::function<void()> body;
};

DWORD WINAPI RunHelper(LPVOID arg) {
  auto* h = static_cast<Helper*>(arg);
  try {
    h->body();
  } catch (...) {
  }
  HMODULE module = h->module;
  delete h;
  --g_helpers;
  if (module) FreeLibraryAndExitThread(module, 0);
  return 0;
}

}  // namespace

struct Thread::Handle {
  HANDLE thread = nullptr;
  std::function<void()> body;
};

Thread::Thread() = default;

Thread::~Thread() { Join(); }

bool Thread::Start(std::function<void()> body) {
  Join();
  auto handle = std::make_unique<Handle>();
  handle->body = std::move(body);
  handle->thread = CreateThread(nullptr, 0, &RunBody, &handle->body, 0, nullptr);
  if (!handle->thread) return false;
  handle_ = std::move(handle);
  started_ = true;
  return true;
}

void Thread::Join() {
  if (!started_) return;
  WaitForSingleObject(handle_->thread, INFINITE);
  CloseHandle(handle_->thread);
  handle_.reset();
  started_ = false;
}

bool StartHelperThread(std::function<void()> body) {
  auto* h = new Helper;
  h->body = std::move(body);
  // Counted: the thread gives it back as its last act.
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCWSTR>(&RunHelper),
                     &h->module);
  ++g_helpers;
  HANDLE t = CreateThread(nullptr, 0, &RunHelper, h, 0, nullptr);
  if (!t) {
    --g_helpers;
    if (h->module) FreeLibrary(h->module);
    delete h;
    return false;
  }
  CloseHandle(t);
  return true;
}

void ReapHelperThreads() {}  // each helper releases its own reference

size_t HelperThreadCount() { return g_helpers; }

}  // namespace dorvex::platform
