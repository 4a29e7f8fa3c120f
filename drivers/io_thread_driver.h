// The Linux driver: one thread per logged-in component. It sleeps on the socket and a wake
// signal, runs the watch step when lines arrive and the keep-alive every 10 s, and raises each
// incoming call with ExternalEvent, the one host call the platform allows from a thread of the
// add-in's own. The event queue's depth is set once, on the host's thread, deep enough that a
// burst of calls while the client is busy loses none. Reconnects run on this thread; Originate
// runs on the host's thread. One lock guards the session's connection, and is never held across
// a network wait, so Originate never waits for a reconnect.
#pragma once
#if !defined(_WIN32)
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "drivers/session_driver.h"
#include "platform/thread.h"
#include "platform/wake.h"

namespace dorvex {

class IoThreadDriver final : public SessionDriver {
 public:
  static constexpr long kEventQueueDepth = 1000;
  static constexpr int kKeepAliveIntervalMs = 10000;
  // After a keep-alive the thread reads the reply in the same turn, instead of waking again.
  static constexpr int kReplyWaitMs = 100;

  // Sets the host's event queue depth and starts the thread; throws std::runtime_error when the
  // system gives no thread or wake signal.
  IoThreadDriver(std::unique_ptr<ManagerSession> session, HostConnection* host);
  // Stops the thread and waits for it: nothing reaches the host afterwards.
  ~IoThreadDriver() override;

  void Originate(std::u16string_view peer, std::u16string_view number,
                 std::u16string_view context) override;
  const SessionSettings& Settings() const override { return session_->Settings(); }
  bool Connected() override;

  // Times the thread came out of its idle wait (benchmarks and tests).
  uint64_t Wakeups() const { return wakeups_; }

 private:
  void Run();
  // Waits for the socket or the signal, at most `timeout_ms`; true when the socket is readable.
  bool WaitForInput(int timeout_ms, bool& raised);
  // A watch step under the lock; the callers are raised after it is released.
  ManagerSession::WatchResult WatchOnce();
  void Announce(const ManagerSession::WatchResult& found);
  // The keep-alive and its reply; true when lines are left to watch.
  bool KeepAliveTurn();
  void ReconnectAfterDrop();

  std::unique_ptr<ManagerSession> session_;
  HostConnection* host_;
  std::mutex mutex_;  // guards the session's connection
  platform::WakeSignal wake_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> wakeups_{0};
  platform::Thread thread_;
};

}  // namespace dorvex
#endif
