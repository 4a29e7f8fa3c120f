/*
 * Checks when timer ticks run, how many come, and how a timer behaves as it is destroyed or its
 * callback throws. Ticks arrive while a thread dispatches: Pump lets time pass and dispatches,
 * Stall only lets time pass. On Windows both use real time and the thread's message queue;
 * elsewhere they move a simulated clock, so the bounds have to hold for both.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/timer.h"

#if defined(_WIN32)
#include <windows.h>
#endif

using dorvex::platform::LiveTimerCount;
using dorvex::platform::Timer;
using namespace std::chrono_literals;

namespace {

// Runs the calling thread's message loop (Windows) or the stand-in pump for a while.
void Pump(std::chrono::milliseconds span) {
#if defined(_WIN32)
  const auto end = std::chrono::steady_clock::now() + span;
  while (std::chrono::steady_clock::now() < end) {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    // Waits at most 1 ms for new messages, so the loop neither spins nor sleeps past the end of
    // the span.
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 1, QS_ALLINPUT);
  }
#else
  // The clock moves in 1 ms steps with a dispatch after each, because a single jump would merge
  // the missed intervals into one tick.
  for (auto t = 0ms; t < span; t += 1ms) {
    dorvex::platform::standin::Advance(1ms);
    dorvex::platform::standin::PumpTimers();
  }
#endif
}

// Lets time pass without dispatching anything.
void Stall(std::chrono::milliseconds span) {
#if defined(_WIN32)
  std::this_thread::sleep_for(span);
#else
  dorvex::platform::standin::Advance(span);
#endif
}

// The callback keeps a reference to the counter, so callers declare the counter before the timer
// and it is destroyed after it.
std::unique_ptr<Timer> Counting(int& ticks, uint32_t interval) {
  auto t = Timer::Create();
  t->SetOnTimer([&ticks] { ++ticks; });
  t->SetInterval(interval);
  t->SetEnabled(true);
  return t;
}

}  // namespace

TEST(Timer, TicksOnlyWhileEnabledAndAlive) {
  int ticks = 0;
  auto t = Counting(ticks, 10);
  EXPECT_EQ(t->Interval(), 10u);
  EXPECT_TRUE(t->Enabled());
  Pump(200ms);
  EXPECT_GE(ticks, 3);  // generous: a busy machine may stretch a 10 ms timer
  // 200 ms hold twenty intervals of 10 ms; one more is allowed for the edges of the span.
  EXPECT_LE(ticks, 21);
  t->SetEnabled(false);
  const int before = ticks;
  Pump(100ms);
  EXPECT_EQ(ticks, before);
  t.reset();
  Pump(50ms);
  EXPECT_EQ(ticks, before);
}

TEST(Timer, NoTickWithoutDispatchAndNoPileUp) {
  int ticks = 0;
  auto t = Counting(ticks, 10);
  Stall(300ms);  // thirty intervals pass while nothing dispatches
  EXPECT_EQ(ticks, 0);
#if defined(_WIN32)
  MSG msg;
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
#else
  dorvex::platform::standin::PumpTimers();
#endif
  // The thirty missed intervals collapse into one pending tick.
  EXPECT_EQ(ticks, 1);
}

TEST(Timer, IntervalsAreIndependent) {
  int fast = 0, slow = 0;
  auto a = Counting(fast, 10);
  auto b = Counting(slow, 1000);
  Pump(300ms);
  EXPECT_GE(fast, 3);
  EXPECT_EQ(slow, 0);
}

TEST(Timer, ATickMayDestroyItsOwnTimerAndNeverNests) {
  std::unique_ptr<Timer> t = Timer::Create();
  int ticks = 0;
  int nested = 0;
  t->SetOnTimer([&] {
    ++ticks;
    // A nested dispatch inside a tick must not run another tick.
    int before = ticks;
    Pump(30ms);
    nested += ticks - before;
    // Destroys the timer from within its own callback, so nothing captured may be touched after
    // this except the test's own locals.
    t.reset();
  });
  t->SetInterval(5);
  t->SetEnabled(true);
  Pump(200ms);
  EXPECT_EQ(ticks, 1);
  EXPECT_EQ(nested, 0);
  EXPECT_EQ(t, nullptr);
}

TEST(Timer, FailingTickStaysInside) {
  auto t = Timer::Create();
  int ticks = 0;
  t->SetOnTimer([&] {
    ++ticks;
    // An int is not a std::exception, so a handler for that type alone would let it through.
    throw 42;
  });
  t->SetInterval(10);
  t->SetEnabled(true);
  Pump(100ms);
  EXPECT_GE(ticks, 2);  // it keeps ticking after a failure
}

TEST(Timer, LiveCountFollowsLifetime) {
  const size_t base = LiveTimerCount();
  {
    auto a = Timer::Create();
    auto b = Timer::Create();
    EXPECT_EQ(LiveTimerCount(), base + 2);
  }
  EXPECT_EQ(LiveTimerCount(), base);
}

TEST(Timer, TicksRunOnTheCreatingThreadOnly) {
  int ticks = 0;
  auto t = Counting(ticks, 5);
  std::thread other([] { Pump(100ms); });  // another thread's loop dispatches none of ours
  other.join();
  // The join above ends the other thread first, so this read cannot race with a tick.
  EXPECT_EQ(ticks, 0);
  Pump(100ms);
  EXPECT_GE(ticks, 1);
}
