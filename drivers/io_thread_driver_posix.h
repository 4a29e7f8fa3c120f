// The Linux driver: one thread per logged-in component does all the network work. It sleeps on
// the socket (for writing too, while output waits), a wake signal and the core's next deadline,
// and hands each incoming call back from that thread. Originate, on the client's thread, takes
// the lock only to queue its action and raise the signal; no lock is held across a wait.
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
  // Starts the thread; throws std::runtime_error when the system gives no thread or signal.
  // `longest_wait_ms` bounds each wait (a test whose clock moves by steps wants a short one;
  // < 0: the core's deadline alone).
  IoThreadDriver(std::unique_ptr<SessionLink> link, CallHandler on_call, int longest_wait_ms = -1);
  // Stops the thread and waits for it: no call is handed back afterwards.
  ~IoThreadDriver() override;

  void Originate(std::u16string_view peer, std::u16string_view number,
                 std::u16string_view context) override;
  const SessionSettings& Settings() const override { return link_->Core().Settings(); }
  bool LoggedIn() override;

  // Times the thread came out of an idle wait (benchmarks and tests).
  uint64_t Wakeups() const { return wakeups_; }

 private:
  void Run();

  std::unique_ptr<SessionLink> link_;
  CallHandler on_call_;
  int longest_wait_ms_;
  std::mutex mutex_;  // guards the link
  platform::WakeSignal wake_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> wakeups_{0};
  platform::Thread thread_;
};

}  // namespace dorvex
