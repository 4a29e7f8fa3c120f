// Real window-message timers: SetTimer on a message-only window of the creating thread, so the
// ticks arrive as WM_TIMER through that thread's own message loop (the host's). Windows merges
// pending WM_TIMER messages, so missed intervals never pile up.
#include <windows.h>

#include <atomic>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>

#include "platform/timer.h"

namespace dorvex::platform {
namespace {

class Win32Timer;

// One message-only window per thread that owns timers.
struct ThreadWindow {
  HWND hwnd = nullptr;
  std::map<UINT_PTR, Win32Timer*> timers;
  bool in_tick = false;
};

std::mutex g_mutex;
std::map<DWORD, ThreadWindow*>& Windows() {
  static auto* m = new std::map<DWORD, ThreadWindow*>;
  return *m;
}
std::atomic<size_t> g_live{0};
std::atomic<UINT_PTR> g_next_id{1};

LRESULT CALLBACK TimerWndProc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam);

HINSTANCE ThisModule() {
  HMODULE module = nullptr;
  GetModuleHandleExW(
      GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
      reinterpret_cast<LPCWSTR>(&TimerWndProc), &module);
  return module;
}

const wchar_t kWindowClass[] = L"DorvexTimerWindow";

[[noreturn]] void Refused(const char* what) {
  throw std::runtime_error(std::string("the component's timers cannot run: ") + what +
                           " failed with error " + std::to_string(GetLastError()));
}

// The calling thread's timer window, made on first use; throws when the system refuses one.
ThreadWindow* WindowOfThisThread() {
  std::lock_guard<std::mutex> lock(g_mutex);
  auto& map = Windows();
  auto it = map.find(GetCurrentThreadId());
  if (it != map.end()) return it->second;
  HINSTANCE module = ThisModule();
  WNDCLASSW wc{};
  if (!GetClassInfoW(module, kWindowClass, &wc)) {
    wc.lpfnWndProc = TimerWndProc;
    wc.hInstance = module;
    wc.lpszClassName = kWindowClass;
    if (!RegisterClassW(&wc) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
      Refused("RegisterClass");
    }
  }
  HWND hwnd =
      CreateWindowExW(0, kWindowClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, module, nullptr);
  if (!hwnd) Refused("CreateWindowEx (a message-only window)");
  auto* tw = new ThreadWindow;
  tw->hwnd = hwnd;
  SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(tw));
  map[GetCurrentThreadId()] = tw;
  return tw;
}

class Win32Timer final : public Timer {
 public:
  Win32Timer() : window_(WindowOfThisThread()), id_(g_next_id++) {
    window_->timers[id_] = this;
    ++g_live;
  }
  ~Win32Timer() override {
    --g_live;
    KillTimer(window_->hwnd, id_);
    window_->timers.erase(id_);
    if (window_->timers.empty() && !window_->in_tick) {
      // The last timer of this thread is gone: so is its window, so that the library can unload.
      std::lock_guard<std::mutex> lock(g_mutex);
      Windows().erase(GetCurrentThreadId());
      DestroyWindow(window_->hwnd);
      delete window_;
    }
  }
  void SetOnTimer(Handler handler) override {
    handler_ = std::move(handler);
    Apply();
  }
  void SetInterval(uint32_t milliseconds) override {
    interval_ = milliseconds;
    Apply();
  }
  void SetEnabled(bool enabled) override {
    enabled_ = enabled;
    Apply();
  }
  bool Enabled() const override { return enabled_; }
  uint32_t Interval() const override { return interval_; }
  Handler handler() const { return handler_; }

 private:
  void Apply() {
    if (enabled_ && interval_ > 0 && handler_) {
      if (SetTimer(window_->hwnd, id_, interval_, nullptr) == 0) {
        enabled_ = false;
        Refused("SetTimer");
      }
    } else {
      KillTimer(window_->hwnd, id_);
    }
  }

  ThreadWindow* window_;
  UINT_PTR id_;
  Handler handler_;
  uint32_t interval_ = 1000;
  bool enabled_ = false;
};

LRESULT CALLBACK TimerWndProc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
  if (msg != WM_TIMER) return DefWindowProcW(hwnd, msg, wparam, lparam);
  auto* tw = reinterpret_cast<ThreadWindow*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (!tw || tw->in_tick) return 0;  // never a tick inside another tick
  auto it = tw->timers.find(static_cast<UINT_PTR>(wparam));
  if (it == tw->timers.end()) return 0;
  Timer::Handler handler = it->second->handler();  // a copy: the tick may destroy its timer
  if (!handler) return 0;
  tw->in_tick = true;
  try {
    handler();
  } catch (...) {
    // Nothing may escape into the host's message loop.
  }
  tw->in_tick = false;
  if (tw->timers.empty()) {
    std::lock_guard<std::mutex> lock(g_mutex);
    Windows().erase(GetCurrentThreadId());
    DestroyWindow(hwnd);
    delete tw;
  }
  return 0;
}

std::atomic<const char*> g_fail_reason{nullptr};

}  // namespace

std::unique_ptr<Timer> Timer::Create() {
  if (const char* reason = g_fail_reason.load()) throw std::runtime_error(reason);
  return std::make_unique<Win32Timer>();
}

void FailTimersForTesting(const char* reason) { g_fail_reason = reason; }

size_t LiveTimerCount() { return g_live; }

std::chrono::milliseconds ScheduleNow() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now().time_since_epoch());
}

bool ScheduleOnTestClock() { return false; }

}  // namespace dorvex::platform
