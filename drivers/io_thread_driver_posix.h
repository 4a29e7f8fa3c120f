// The Linux driver: one thread per logged-in component does all the network work. It sleeps on
// the socket (for writing too, while output waits), a wake signal and the core's next deadline,
// and hands each incoming call and each journal nudge back from that thread. The client's
// methods take the lock only to queue an action, switch tracking or take the records; no lock
// is held across a wait.
#pragma once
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
  // Starts the thread; throws std::system_error (kNoThread, kNoWakeSignal) when the system
  // gives no thread or wake signal.
  // `longest_wait_ms` bounds each wait (a test whose clock moves by steps wants a short one;
  // < 0: the core's deadline alone).
  IoThreadDriver(std::unique_ptr<SessionLink> link, SessionHandlers handlers,
                 int longest_wait_ms = -1);
  // Stops the thread and waits for it: no call is handed back afterwards.
  ~IoThreadDriver() override;

  Error Originate(std::u16string_view peer, std::u16string_view number,
                  std::u16string_view context) override;
  Error Call(std::u16string_view peer, std::u16string_view number, std::u16string_view context,
             std::string& request_id) override;
  void SetTracking(bool on) override;
  std::string TakeRecords() override;
  const SessionSettings& Settings() const override { return link_->Core().Settings(); }
  bool LoggedIn() override;

  // Times the thread came out of an idle wait (benchmarks and tests).
  uint64_t Wakeups() const { return wakeups_; }

 private:
  void Run();

  std::unique_ptr<SessionLink> link_;
  SessionHandlers handlers_;
  int longest_wait_ms_;
  std::mutex mutex_;  // guards the link
  platform::WakeSignal wake_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> wakeups_{0};
  platform::Thread thread_;
};

}  // namespace dorvex
