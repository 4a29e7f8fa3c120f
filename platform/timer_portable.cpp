// The stand-in: timers on a clock that only moves when told to, ticks dispatched by PumpTimers on
// the thread that created the timer.
#include <algorithm>
#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/timer.h"

namespace dorvex::platform {
namespace {

using Ms = std::chrono::milliseconds;

class StandinTimer;

struct Registry {
  std::mutex mutex;
  std::vector<StandinTimer*> timers;
  uint64_t next_serial = 1;
  Ms now{0};
};

Registry& Reg() {
  static Registry* r = new Registry;  // never destroyed: timers may outlive static destruction
  return *r;
}

thread_local bool t_in_tick = false;
std::atomic<bool> g_schedules_on_test_clock{false};

class StandinTimer final : public Timer {
 public:
  StandinTimer() : owner_(std::this_thread::get_id()) {
    std::lock_guard<std::mutex> lock(Reg().mutex);
    serial_ = Reg().next_serial++;
    Reg().timers.push_back(this);
  }
  ~StandinTimer() override {
    std::lock_guard<std::mutex> lock(Reg().mutex);
    auto& v = Reg().timers;
    v.erase(std::remove(v.begin(), v.end(), this), v.end());
  }
  void SetOnTimer(Handler handler) override { handler_ = std::move(handler); }
  void SetInterval(uint32_t milliseconds) override {
    interval_ = milliseconds;
    Restart();
  }
  void SetEnabled(bool enabled) override {
    enabled_ = enabled;
    Restart();
  }
  bool Enabled() const override { return enabled_; }
  uint32_t Interval() const override { return interval_; }

  uint64_t serial() const { return serial_; }
  std::thread::id owner() const { return owner_; }
  // Called with the registry lock held; true when a tick is due now.
  bool TakeDue(Ms now) {
    if (!enabled_ || interval_ == 0 || !handler_ || now < due_) return false;
    due_ = now + Ms(interval_);  // one tick however many intervals passed
    return true;
  }
  Handler handler() const { return handler_; }

 private:
  void Restart() {
    std::lock_guard<std::mutex> lock(Reg().mutex);
    due_ = Reg().now + Ms(interval_);
  }

  std::thread::id owner_;
  uint64_t serial_ = 0;
  Handler handler_;
  uint32_t interval_ = 1000;
  bool enabled_ = false;
  Ms due_{0};
};

std::atomic<const char*> g_fail_reason{nullptr};

}  // namespace

std::unique_ptr<Timer> Timer::Create() {
  if (const char* reason = g_fail_reason.load()) throw std::runtime_error(reason);
  return std::make_unique<StandinTimer>();
}

void FailTimersForTesting(const char* reason) { g_fail_reason = reason; }

size_t LiveTimerCount() {
  std::lock_guard<std::mutex> lock(Reg().mutex);
  return Reg().timers.size();
}

std::chrono::milliseconds ScheduleNow() {
  if (g_schedules_on_test_clock) {
    std::lock_guard<std::mutex> lock(Reg().mutex);
    return Reg().now;
  }
  return std::chrono::duration_cast<Ms>(std::chrono::steady_clock::now().time_since_epoch());
}

bool ScheduleOnTestClock() { return g_schedules_on_test_clock; }

namespace standin {

void DriveSchedules(bool by_test_clock) { g_schedules_on_test_clock = by_test_clock; }

void Advance(std::chrono::milliseconds by) {
  std::lock_guard<std::mutex> lock(Reg().mutex);
  Reg().now += by;
}

int PumpTimers() {
  if (t_in_tick) return 0;  // a tick never runs inside another tick
  std::vector<uint64_t> serials;
  {
    std::lock_guard<std::mutex> lock(Reg().mutex);
    for (StandinTimer* t : Reg().timers) {
      if (t->owner() == std::this_thread::get_id()) serials.push_back(t->serial());
    }
  }
  int ran = 0;
  for (uint64_t serial : serials) {
    Timer::Handler handler;
    {
      // The timer may have been destroyed by an earlier tick of this pump.
      std::lock_guard<std::mutex> lock(Reg().mutex);
      auto& v = Reg().timers;
      auto it =
          std::find_if(v.begin(), v.end(), [&](StandinTimer* t) { return t->serial() == serial; });
      if (it == v.end() || !(*it)->TakeDue(Reg().now)) continue;
      handler = (*it)->handler();  // a copy: the tick may destroy its own timer
    }
    t_in_tick = true;
    try {
      handler();
    } catch (...) {
      // A tick's failure stays inside the tick.
    }
    t_in_tick = false;
    ++ran;
  }
  return ran;
}

}  // namespace standin
}  // namespace dorvex::platform
