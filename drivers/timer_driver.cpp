/*
 * Two periodic timers drive one manager session: the fast one polls it for callers and drops, the
 * slow one keeps it alive, while Originate goes straight to the session.
 */
#include "drivers/timer_driver.h"

namespace dorvex {

TimerDriver::TimerDriver(std::unique_ptr<ManagerSession> session, HostConnection* host)
    : session_(std::move(session)), host_(host) {
  watch_ = platform::Timer::Create();
  // The callback captures a bare this, so the timer must not outlive the driver.
  watch_->SetOnTimer([this] { WatchTick(); });
  watch_->SetInterval(kWatchIntervalMs);
  watch_->SetEnabled(true);
  keep_alive_ = platform::Timer::Create();
  keep_alive_->SetOnTimer([this] { KeepAliveTick(); });
  keep_alive_->SetInterval(kKeepAliveIntervalMs);
  keep_alive_->SetEnabled(true);
}

TimerDriver::~TimerDriver() {
  watch_.reset();
  keep_alive_.reset();
}

void TimerDriver::Originate(std::u16string_view peer, std::u16string_view number,
                            std::u16string_view context) {
  session_->Originate(peer, number, context);
}

void TimerDriver::WatchTick() {
  ManagerSession::WatchResult found = session_->Watch();
  for (const std::u16string& caller : found.callers) {
    // Without a host the callers found are discarded, but the reconnect below still runs.
    if (!host_) break;
    V8CleanEventBuffer(host_);
    V8SetEventBufferDepth(host_, 2);
    V8ExternalEvent(host_, u"Asterisk", u"New", caller.c_str());
  }
  // Placed after the loop so that this tick's callers are raised before reconnecting.
  if (found.reconnect_now) session_->ReconnectAfterDrop();
}

void TimerDriver::KeepAliveTick() { session_->KeepAlive(); }

}  // namespace dorvex
