// A signal one thread raises and another waits for with a bound: the Linux I/O thread waits on
// it beside its socket, a name lookup's caller waits on it for the helper thread. No condition
// variables: their timed waits would bind newer glibc versions than the shipped library may.
#pragma once
#include <cstdint>

#include "platform/socket.h"

namespace dorvex::platform {

class WakeSignal {
 public:
  WakeSignal();
  ~WakeSignal();
  WakeSignal(const WakeSignal&) = delete;
  WakeSignal& operator=(const WakeSignal&) = delete;

  // False when the system gave no descriptor or event for it.
  bool Valid() const;
  // Any thread; raising a raised signal changes nothing.
  void Raise();
  // The waiting thread: lowers it again.
  void Lower();
  // Waits at most `timeout_ms` (< 0: without bound) for the signal; true when it is raised.
  bool Wait(int timeout_ms);

 private:
  friend Error WaitSocketOrSignal(const TcpSocket*, bool, WakeSignal&, int, bool&, bool&, bool&);
  intptr_t handle_ = -1;
};

#if !defined(_WIN32)
// Waits at most `timeout_ms` (< 0: without bound) until `socket` (may be null) has something to
// deliver, can take bytes (asked for with `want_write`), or `signal` is raised. Returns kOk or
// why the wait failed; tells which happened. A failed or closed socket reads as readable.
Error WaitSocketOrSignal(const TcpSocket* socket, bool want_write, WakeSignal& signal,
                         int timeout_ms, bool& readable_out, bool& writable_out, bool& raised_out);
#endif

}  // namespace dorvex::platform
