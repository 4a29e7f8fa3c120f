// Window-message style timers. Ticks run on the thread that created the timer, dispatched by
// that thread's message loop: on Windows a real SetTimer on a message-only window (WM_TIMER, so
// the host's own loop drives them); elsewhere a stand-in whose ticks are dispatched by
// PumpTimers() on a clock the caller moves. A tick never runs inside another tick, and a timer
// whose interval passed several times while it could not run fires once, not once per interval.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace dorvex::platform {

class Timer {
 public:
  using Handler = std::function<void()>;
  // A new timer, disabled, with no handler, owned by the calling thread.
  static std::unique_ptr<Timer> Create();
  virtual ~Timer() = default;  // stops the timer: no tick runs after destruction
  virtual void SetOnTimer(Handler handler) = 0;
  virtual void SetInterval(uint32_t milliseconds) = 0;
  virtual void SetEnabled(bool enabled) = 0;
  virtual bool Enabled() const = 0;
  virtual uint32_t Interval() const = 0;
};

// Timers alive in this process (all threads), for tests and leak checks.
size_t LiveTimerCount();

#if !defined(_WIN32)
// The stand-in's clock and pump (portable builds only).
namespace standin {
// Moves the timers' clock forward.
void Advance(std::chrono::milliseconds by);
// Dispatches every tick that is due on the calling thread, each timer at most once per call.
// Returns the number of ticks run.
int PumpTimers();
}  // namespace standin
#endif

}  // namespace dorvex::platform
