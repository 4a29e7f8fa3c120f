#include <stdexcept>

#include "drivers/io_thread_driver.h"
#include "platform/timer.h"

namespace dorvex {
namespace {

// On the test clock the thread looks at the time again this often, in real milliseconds.
constexpr int kTestClockStepMs = 2;

int UntilMs(std::chrono::milliseconds deadline) {
  const auto left = (deadline - platform::ScheduleNow()).count();
  int wait = left > 0 ? static_cast<int>(left) : 0;
  if (platform::ScheduleOnTestClock() && wait > kTestClockStepMs) wait = kTestClockStepMs;
  return wait;
}

}  // namespace

IoThreadDriver::IoThreadDriver(std::unique_ptr<ManagerSession> session, HostConnection* host)
    : session_(std::move(session)), host_(host) {
  if (!wake_.Valid()) throw std::runtime_error("the component's I/O thread cannot run: no eventfd");
  // Once, from the host's thread: the platform allows only ExternalEvent from ours.
  if (host_) V8SetEventBufferDepth(host_, kEventQueueDepth);
  if (!thread_.Start([this] { Run(); })) {
    throw std::runtime_error("the component's I/O thread cannot run: no thread");
  }
}

IoThreadDriver::~IoThreadDriver() {
  stop_ = true;
  wake_.Raise();
  thread_.Join();
}

void IoThreadDriver::Originate(std::u16string_view peer, std::u16string_view number,
                               std::u16string_view context) {
  std::lock_guard<std::mutex> lock(mutex_);
  try {
    session_->Originate(peer, number, context);
  } catch (...) {
    wake_.Raise();  // a failed write may have ended the connection: let the thread look
    throw;
  }
}

bool IoThreadDriver::Connected() {
  std::lock_guard<std::mutex> lock(mutex_);
  return session_->Connected();
}

bool IoThreadDriver::WaitForInput(int timeout_ms, bool& raised) {
  const platform::TcpSocket* socket = nullptr;
  {
    // Only this thread replaces or closes the socket, so it stays valid while we wait on it.
    std::lock_guard<std::mutex> lock(mutex_);
    socket = session_->SocketWhileOpen();
  }
  bool readable = false;
  raised = false;
  platform::WaitSocketOrSignal(socket, wake_, timeout_ms, readable, raised);
  if (raised) wake_.Lower();
  return readable;
}

ManagerSession::WatchResult IoThreadDriver::WatchOnce() {
  std::lock_guard<std::mutex> lock(mutex_);
  return session_->Watch();
}

void IoThreadDriver::Announce(const ManagerSession::WatchResult& found) {
  for (const std::u16string& caller : found.callers) {
    if (stop_ || !host_) return;
    V8ExternalEvent(host_, u"Asterisk", u"New", caller.c_str());
  }
}

void IoThreadDriver::Run() {
  auto next_keep_alive = platform::ScheduleNow() + std::chrono::milliseconds(kKeepAliveIntervalMs);
  // The login's reply may have brought lines with it: they are in the buffer already, and the
  // socket would not wake us for them.
  bool more = true;
  while (!stop_) {
    bool readable = false, raised = false;
    if (!more) {
      readable = WaitForInput(UntilMs(next_keep_alive), raised);
      ++wakeups_;
      if (stop_) break;
    }
    if (readable || raised || more) {
      const ManagerSession::WatchResult found = WatchOnce();
      Announce(found);
      more = found.more_waiting;
      if (found.reconnect_now && !stop_) {
        ReconnectAfterDrop();
        more = true;  // lines that came after the acceptance are already buffered
      }
    }
    const auto now = platform::ScheduleNow();
    if (!stop_ && now >= next_keep_alive) {
      // From this turn's start, whatever the turn costs; intervals missed meanwhile do not pile up.
      next_keep_alive = now + std::chrono::milliseconds(kKeepAliveIntervalMs);
      more = KeepAliveTurn() || more;
    }
  }
}

bool IoThreadDriver::KeepAliveTurn() {
  bool redial = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    redial = session_->NeedsRedial();
    if (!redial) {
      try {
        session_->SendLogin();
      } catch (...) {
        return true;  // the watch step finds the connection gone
      }
    }
  }
  if (redial) {
    ManagerSession::Redial fresh = session_->Dial(false);  // the network waits, unlocked
    std::lock_guard<std::mutex> lock(mutex_);
    session_->Adopt(std::move(fresh));
  }
  // The reply (two short answers) comes within a millisecond or so: read it in this turn.
  bool more = false;
  for (int pass = 0; pass < 2 && !stop_; ++pass) {
    bool raised = false;
    if (!WaitForInput(pass == 0 ? kReplyWaitMs : ManagerSession::kReadTimeoutMs, raised) &&
        !raised) {
      break;
    }
    const ManagerSession::WatchResult found = WatchOnce();
    Announce(found);
    more = found.more_waiting;
    if (found.reconnect_now) {
      ReconnectAfterDrop();
      return true;
    }
  }
  return more;
}

void IoThreadDriver::ReconnectAfterDrop() {
  // The network waits, unlocked. A stopping driver does not wait out the login (about a
  // second): the host's Done or DestroyObject is waiting for this thread.
  ManagerSession::Redial fresh = session_->Dial(true, [this] { return stop_.load(); });
  std::lock_guard<std::mutex> lock(mutex_);
  session_->Adopt(std::move(fresh));
}

}  // namespace dorvex
