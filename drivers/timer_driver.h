// The Windows driver: two window-message timers on the host's thread, ticking through the
// host's own message loop, so every tick runs between host calls and never beside one.
// Every 10 ms the watch step runs and each incoming call is raised as the host event, after
// emptying the host's event buffer and setting its depth to 2; every 10 s the keep-alive runs.
// A drop found by the watch step is followed by the one immediate reconnect in the same tick.
#pragma once
#include <memory>

#include "drivers/session_driver.h"
#include "platform/timer.h"

namespace dorvex {

class TimerDriver final : public SessionDriver {
 public:
  static constexpr uint32_t kWatchIntervalMs = 10;
  static constexpr uint32_t kKeepAliveIntervalMs = 10000;

  // Creates and starts both timers on the calling thread; throws std::runtime_error when the
  // system refuses them.
  TimerDriver(std::unique_ptr<ManagerSession> session, HostConnection* host);
  ~TimerDriver() override;  // the timers go first: no tick on a session that is going away

  void Originate(std::u16string_view peer, std::u16string_view number,
                 std::u16string_view context) override;
  const SessionSettings& Settings() const override { return session_->Settings(); }
  bool Connected() override { return session_->Connected(); }

  uint32_t WatchInterval() const { return watch_->Interval(); }
  uint32_t KeepAliveInterval() const { return keep_alive_->Interval(); }

 private:
  void WatchTick();
  void KeepAliveTick();

  std::unique_ptr<ManagerSession> session_;
  HostConnection* host_;
  std::unique_ptr<platform::Timer> watch_;
  std::unique_ptr<platform::Timer> keep_alive_;
};

}  // namespace dorvex
