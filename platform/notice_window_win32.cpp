// The per-thread notice window. Its messages carry only a socket handle, a target id or a timer
// id, each looked up when the message is dispatched: whatever was removed, unwatched or cleared
// in between is simply not found there, so no stale message reaches a target that is gone.
#include <windows.h>
#include <winsock2.h>

#include <atomic>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <unordered_map>

#include "platform/notice_window.h"
#include "platform/socket_win32.h"

namespace dorvex::platform {
namespace {

constexpr UINT kSocketNotice = WM_APP + 0x1C2;
constexpr UINT kTurn = WM_APP + 0x1C3;
const wchar_t kClassName[] = L"DorvexNoticeWindow";

// What came for a target while one of its callbacks ran a message loop.
enum Owed : unsigned { kOwedSocket = 1, kOwedDeadline = 2, kOwedTurn = 4 };

LRESULT CALLBACK NoticeWndProc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam);

// The DLL's own handle, not the host's: the class must go with the code it points to.
HINSTANCE ThisModule() {
  HMODULE module = nullptr;
  ::GetModuleHandleExW(
      GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
      reinterpret_cast<LPCWSTR>(&NoticeWndProc), &module);
  return module;
}

[[noreturn]] void Refused(const char* what, DWORD error) {
  throw std::runtime_error(std::string("the notice window cannot work: ") + what +
                           " failed with error " + std::to_string(error));
}

struct Registry {
  std::mutex mutex;
  std::map<DWORD, std::weak_ptr<NoticeWindow>> windows;  // per thread
  int alive = 0;  // windows not yet destroyed: the class is unregistered with the last
};
Registry& TheRegistry() {
  static auto* r = new Registry;  // never destroyed: a window may outlive static destruction
  return *r;
}

std::atomic<uint32_t> g_next_target{1};  // process-wide, so an id is never met twice

}  // namespace

class NoticeWindowCore {
 public:
  struct Entry {
    NoticeTarget* target = nullptr;
    UINT_PTR timer = 0;  // the deadline's timer, 0: none
    bool turn_queued = false;
    bool busy = false;  // one of its callbacks runs
    unsigned owed = 0;
  };

  HWND hwnd = nullptr;
  DWORD thread = 0;
  std::weak_ptr<NoticeWindow> self;
  std::unordered_map<uint32_t, Entry> targets;
  std::unordered_map<SOCKET, uint32_t> sockets;
  // A fresh timer per deadline: a WM_TIMER of a replaced or cleared one finds nothing.
  std::unordered_map<UINT_PTR, uint32_t> timers;
  UINT_PTR next_timer = 1;

  Entry* Find(uint32_t id) {
    auto it = targets.find(id);
    return it == targets.end() ? nullptr : &it->second;
  }

  void DropTimer(Entry& e) {
    if (e.timer != 0) {
      ::KillTimer(hwnd, e.timer);
      timers.erase(e.timer);
      e.timer = 0;
    }
    e.owed &= ~kOwedDeadline;
  }

  UINT_PTR NewTimer() {
    for (;;) {
      UINT_PTR t = next_timer++;
      if (t != 0 && timers.count(t) == 0) return t;
    }
  }

  void Handle(UINT msg, WPARAM wparam) {
    if (msg == kSocketNotice) {
      auto it = sockets.find(static_cast<SOCKET>(wparam));
      if (it != sockets.end()) Deliver(it->second, kOwedSocket);
    } else if (msg == kTurn) {
      const auto id = static_cast<uint32_t>(wparam);
      Entry* e = Find(id);
      if (e == nullptr) return;
      e->turn_queued = false;  // a turn posted from OnTurn is a new one
      Deliver(id, kOwedTurn);
    } else if (msg == WM_TIMER) {
      const auto timer = static_cast<UINT_PTR>(wparam);
      ::KillTimer(hwnd, timer);  // one-shot
      auto it = timers.find(timer);
      if (it == timers.end()) return;
      const uint32_t id = it->second;
      timers.erase(it);
      Entry* e = Find(id);
      if (e == nullptr) return;
      e->timer = 0;
      Deliver(id, kOwedDeadline);
    }
  }

  // Calls the target, or notes what came when it is inside a callback already (a callback that
  // runs a message loop) and calls it with that once the callback has returned.
  void Deliver(uint32_t id, unsigned what) {
    Entry* e = Find(id);
    if (e == nullptr) return;
    if (e->busy) {
      e->owed |= what;
      return;
    }
    e->busy = true;
    for (;;) {
      Call(e->target, what);
      e = Find(id);  // the callback may have removed it, or added others and moved it
      if (e == nullptr) return;
      if (e->owed == 0) break;
      what = e->owed & (0u - e->owed);
      e->owed &= ~what;
    }
    e->busy = false;
  }

  static void Call(NoticeTarget* target, unsigned what) {
    try {
      if (what == kOwedSocket) {
        target->OnSocketNotice();
      } else if (what == kOwedDeadline) {
        target->OnDeadline();
      } else {
        target->OnTurn();
      }
    } catch (...) {
      // Nothing may escape into the host's message loop.
    }
  }
};

namespace {

LRESULT CALLBACK NoticeWndProc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
  if (msg != kSocketNotice && msg != kTurn && msg != WM_TIMER) {
    return ::DefWindowProcW(hwnd, msg, wparam, lparam);
  }
  auto* core = reinterpret_cast<NoticeWindowCore*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (core == nullptr) return 0;
  try {
    // Held across the callbacks, which may let go of the window's last holder: the window is
    // then destroyed here, after them.
    std::shared_ptr<NoticeWindow> keep = core->self.lock();
    if (keep) core->Handle(msg, wparam);
  } catch (...) {
  }
  return 0;
}

}  // namespace

std::shared_ptr<NoticeWindow> NoticeWindow::ForThisThread() {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> lock(r.mutex);
  const DWORD thread = ::GetCurrentThreadId();
  auto& slot = r.windows[thread];
  if (auto w = slot.lock()) return w;
  HINSTANCE module = ThisModule();
  WNDCLASSW wc{};
  if (!::GetClassInfoW(module, kClassName, &wc)) {
    wc.lpfnWndProc = NoticeWndProc;
    wc.hInstance = module;
    wc.lpszClassName = kClassName;
    if (!::RegisterClassW(&wc)) {
      const DWORD e = ::GetLastError();
      if (e != ERROR_CLASS_ALREADY_EXISTS) {
        r.windows.erase(thread);
        Refused("RegisterClass", e);
      }
    }
  }
  HWND hwnd =
      ::CreateWindowExW(0, kClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, module, nullptr);
  if (!hwnd) {
    const DWORD e = ::GetLastError();
    r.windows.erase(thread);
    if (r.alive == 0) ::UnregisterClassW(kClassName, module);
    Refused("CreateWindowEx (a message-only window)", e);
  }
  auto core = std::make_unique<NoticeWindowCore>();
  NoticeWindowCore* raw = core.get();
  raw->hwnd = hwnd;
  raw->thread = thread;
  std::shared_ptr<NoticeWindow> w(new NoticeWindow(std::move(core)));
  raw->self = w;
  ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(raw));
  slot = w;
  ++r.alive;
  return w;
}

NoticeWindow::NoticeWindow(std::unique_ptr<NoticeWindowCore> core) : core_(std::move(core)) {}

NoticeWindow::~NoticeWindow() {
  HWND hwnd = core_->hwnd;
  ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);  // what is still queued finds nobody
  Registry& r = TheRegistry();
  {
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.windows.find(core_->thread);
    if (it != r.windows.end() && it->second.expired()) r.windows.erase(it);
  }
  // Only its own thread can destroy it; from another, that thread's loop closes it later.
  if (!::DestroyWindow(hwnd)) ::PostMessageW(hwnd, WM_CLOSE, 0, 0);
  std::lock_guard<std::mutex> lock(r.mutex);
  if (--r.alive == 0) ::UnregisterClassW(kClassName, ThisModule());
}

uint32_t NoticeWindow::Add(NoticeTarget* target) {
  if (target == nullptr) return 0;
  uint32_t id = 0;
  while (id == 0 || core_->targets.count(id) != 0) id = g_next_target++;
  core_->targets[id].target = target;
  return id;
}

void NoticeWindow::Remove(uint32_t id) {
  NoticeWindowCore::Entry* e = core_->Find(id);
  if (e == nullptr) return;
  core_->DropTimer(*e);
  for (auto it = core_->sockets.begin(); it != core_->sockets.end();) {
    it = it->second == id ? core_->sockets.erase(it) : std::next(it);
  }
  core_->targets.erase(id);
}

Error NoticeWindow::Watch(const TcpSocket& socket, uint32_t id) {
  if (!socket.IsOpen()) return Error::kNoSocket;
  if (core_->Find(id) == nullptr) return Error::kInvalidArgument;
  const auto s = static_cast<SOCKET>(socket.handle_);
  if (::WSAAsyncSelect(s, core_->hwnd, kSocketNotice, FD_CONNECT | FD_READ | FD_WRITE | FD_CLOSE) !=
      0) {
    core_->sockets.erase(s);
    return FromWinsock(::WSAGetLastError());
  }
  core_->sockets[s] = id;
  return Error::kOk;
}

void NoticeWindow::Unwatch(const TcpSocket& socket) {
  if (!socket.IsOpen()) return;
  const auto s = static_cast<SOCKET>(socket.handle_);
  ::WSAAsyncSelect(s, core_->hwnd, 0, 0);
  core_->sockets.erase(s);
}

void NoticeWindow::SetDeadline(uint32_t id, uint32_t ms) {
  NoticeWindowCore::Entry* e = core_->Find(id);
  if (e == nullptr) return;
  core_->DropTimer(*e);
  const UINT_PTR timer = core_->NewTimer();
  const UINT due = ms > USER_TIMER_MAXIMUM ? USER_TIMER_MAXIMUM : ms;
  if (::SetTimer(core_->hwnd, timer, due, nullptr) == 0) Refused("SetTimer", ::GetLastError());
  core_->timers[timer] = id;
  e->timer = timer;
}

void NoticeWindow::ClearDeadline(uint32_t id) {
  if (NoticeWindowCore::Entry* e = core_->Find(id)) core_->DropTimer(*e);
}

void NoticeWindow::PostTurn(uint32_t id) {
  NoticeWindowCore::Entry* e = core_->Find(id);
  if (e == nullptr || e->turn_queued || (e->owed & kOwedTurn) != 0) return;
  if (!::PostMessageW(core_->hwnd, kTurn, static_cast<WPARAM>(id), 0)) {
    Refused("PostMessage", ::GetLastError());
  }
  e->turn_queued = true;
}

}  // namespace dorvex::platform
