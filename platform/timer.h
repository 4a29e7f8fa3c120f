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
  // A new timer, disabled, with no handler, owned by the calling thread. Throws
  // std::runtime_error saying why when the system gives the thread no timer window.
  static std::unique_ptr<Timer> Create();
  virtual ~Timer() = default;  // stops the timer: no tick runs after destruction
  // The three setters start the timer once it is enabled with an interval and a handler; they
  // throw std::runtime_error saying why when the system refuses to start it.
  virtual void SetOnTimer(Handler handler) = 0;
  virtual void SetInterval(uint32_t milliseconds) = 0;
  virtual void SetEnabled(bool enabled) = 0;
  virtual bool Enabled() const = 0;
  virtual uint32_t Interval() const = 0;
};

// Timers alive in this process (all threads), for tests and leak checks.
size_t LiveTimerCount();

// Makes every later Timer::Create fail with `reason` (null: create timers again), so tests can
// see what a component does when the system refuses its timers.
void FailTimersForTesting(const char* reason);

// The monotonic clock of schedules that are not timers (the Linux I/O thread's keep-alive).
std::chrono::milliseconds ScheduleNow();
// True while tests drive ScheduleNow from the stand-in clock: a waiter should then look again
// every few milliseconds of real time instead of sleeping until its deadline.
bool ScheduleOnTestClock();

#if !defined(_WIN32)
// The stand-in's clock and pump (portable builds only).
namespace standin {
// Moves the timers' clock forward.
void Advance(std::chrono::milliseconds by);
// Dispatches every tick that is due on the calling thread, each timer at most once per call.
// Returns the number of ticks run.
int PumpTimers();
// Makes ScheduleNow follow the stand-in clock (true) or real time (false, the default).
void DriveSchedules(bool by_test_clock);
}  // namespace standin
#endif

}  // namespace dorvex::platform
