// Socket notices, deadlines and turns for code that runs on one thread through that thread's
// own message loop (the host's): no polling, no threads, no waiting. Each thread gets one
// message-only window; WSAAsyncSelect, SetTimer and PostMessage aim at it, and its window
// procedure calls the targets back. A window and everything done with it belong to the thread
// that asked for it: every call, and letting go of the last holder, happens on that thread.
#pragma once
#if defined(_WIN32)
#include <cstdint>
#include <memory>

#include "platform/socket.h"

namespace dorvex::platform {

// What a notice window calls back, always on the window's thread, from its window procedure.
// A target is never called inside one of its own callbacks: what comes for it while a callback
// of its runs a message loop is handed over once that callback has returned.
class NoticeTarget {
 public:
  virtual ~NoticeTarget() = default;
  // FD_CONNECT, FD_READ, FD_WRITE or FD_CLOSE came for its socket. The notice tells nothing
  // more: the socket itself says what is there (and a stale one may come for a reused handle).
  virtual void OnSocketNotice() = 0;
  virtual void OnDeadline() = 0;  // its deadline has come (one-shot)
  virtual void OnTurn() = 0;      // a turn it posted is dispatched
};

class NoticeWindowCore;

// One message-only window per thread, shared by every target on that thread. A callback may
// call anything here, remove its own target and let go of the window's last holder.
class NoticeWindow {
 public:
  // The calling thread's window, created on first use and destroyed when its last holder lets
  // go (so the DLL can unload). Throws std::runtime_error saying why (with GetLastError) when
  // the system gives no window class or window.
  static std::shared_ptr<NoticeWindow> ForThisThread();
  ~NoticeWindow();
  NoticeWindow(const NoticeWindow&) = delete;
  NoticeWindow& operator=(const NoticeWindow&) = delete;

  // Registers a target; returns its id (never 0, never given twice). After Remove no callback
  // reaches it, even for messages already queued. Unknown ids are ignored below, except that
  // Watch refuses them (10022).
  uint32_t Add(NoticeTarget* target);
  void Remove(uint32_t id);

  // WSAAsyncSelect(FD_CONNECT|FD_READ|FD_WRITE|FD_CLOSE) for this socket to this target. Call it
  // right after creating the socket and before connect(). Returns 0 or the Winsock error.
  Error Watch(const TcpSocket& socket, uint32_t id);
  // Stops notices for the socket (WSAAsyncSelect(s, hwnd, 0, 0)); call before closing it.
  void Unwatch(const TcpSocket& socket);

  // One-shot deadline `ms` from now (SetTimer on this window; replaces an earlier one).
  // Throws std::runtime_error when SetTimer fails.
  void SetDeadline(uint32_t id, uint32_t ms);
  void ClearDeadline(uint32_t id);

  // Posts one turn message for the target; coalesced: a turn already queued and not yet
  // dispatched is not posted again. Throws std::runtime_error when PostMessage fails.
  void PostTurn(uint32_t id);

 private:
  explicit NoticeWindow(std::unique_ptr<NoticeWindowCore> core);
  std::unique_ptr<NoticeWindowCore> core_;
};

}  // namespace dorvex::platform
#endif
