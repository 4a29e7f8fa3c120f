// The Linux driver: one thread per logged-in component does all the network work. It sleeps on
// the socket (for writing too, while output waits), a wake signal and the core's next deadline,
// and hands each incoming call and each journal nudge back from that thread. The client's
// methods take the lock only to queue an action, switch tracking or hand the records' queue
// over; no lock is held across a wait.
#pragma once
#include <atomic>
#include <memory>
#include <mutex>

#include "drivers/session_driver.h"
#include "platform/thread.h"
#include "platform/wake.h"

namespace dorvex {

class IoThreadDriver final : public SessionDriver {
 public:
  // How the thread waits on the socket, the wake signal and the deadline.
  using WaitFunction = Error (*)(const platform::TcpSocket* socket, bool want_write,
                                 platform::WakeSignal& signal, int timeout_ms, bool& readable,
                                 bool& writable, bool& raised);
  struct Options {
    // Bounds each wait (a test whose clock moves by steps wants a short one; < 0: the core's
    // deadline alone).
    int longest_wait_ms = -1;
    WaitFunction wait = &platform::WaitSocketOrSignal;
  };

  // Starts the thread; throws std::system_error (kNoThread, kNoWakeSignal) when the system
  // gives no thread or wake signal.
  IoThreadDriver(std::unique_ptr<SessionLink> link, SessionHandlers handlers);
  IoThreadDriver(std::unique_ptr<SessionLink> link, SessionHandlers handlers, Options options);
  // Stops the thread and waits for it: no call is handed back afterwards.
  ~IoThreadDriver() override;
  void Stop() override;

  Error Originate(std::u16string_view peer, std::u16string_view number,
                  std::u16string_view context) override;
  Error Call(std::u16string_view peer, std::u16string_view number, std::u16string_view context,
             std::string& request_id) override;
  void SetTracking(bool on) override;
  RecordQueue TakeRecords() override;
  void KeepOlderRecords(RecordQueue older) override;

 private:
  friend struct DriverProbe;  // the tests' view of the session
  void Run();

  std::unique_ptr<SessionLink> link_;
  SessionHandlers handlers_;
  Options options_;
  std::mutex mutex_;  // guards the link
  platform::WakeSignal wake_;
  std::atomic<bool> stop_{false};
  bool stopped_ = false;  // joined; on the client's thread only
  platform::Thread thread_;
};

}  // namespace dorvex
