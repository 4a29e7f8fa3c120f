#include "drivers/io_thread_driver_posix.h"

#include <algorithm>
#include <system_error>
#include <vector>

namespace dorvex {
namespace {

int WaitMs(Millis deadline, Millis now, int longest) {
  int wait = -1;
  if (deadline != SessionCore::kNever) {
    const auto left = (deadline - now).count();
    wait = left > 0 ? static_cast<int>(std::min<int64_t>(left, 60 * 60 * 1000)) : 0;
  }
  if (longest >= 0 && (wait < 0 || wait > longest)) wait = longest;
  return wait;
}

}  // namespace

IoThreadDriver::IoThreadDriver(std::unique_ptr<SessionLink> link, SessionHandlers handlers,
                               int longest_wait_ms)
    : link_(std::move(link)), handlers_(std::move(handlers)), longest_wait_ms_(longest_wait_ms) {
  if (!wake_.Valid()) throw std::system_error(Error::kNoWakeSignal);
  // The thread holds the lock through a turn, so a reconnect's name lookup must not wait there
  // (Originate would wait with it): one still running fails that attempt, a later one takes it.
  link_->SetReconnectLookupWait(0);
  if (!thread_.Start([this] { Run(); })) {
    throw std::system_error(Error::kNoThread);
  }
}

IoThreadDriver::~IoThreadDriver() {
  stop_ = true;
  wake_.Raise();
  thread_.Join();
}

Error IoThreadDriver::Originate(std::u16string_view peer, std::u16string_view number,
                                std::u16string_view context) {
  Error e;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    e = link_->Core().Originate(peer, number, context, link_->Now());
  }
  if (e == Error::kOk) wake_.Raise();  // the thread sends it
  return e;
}

Error IoThreadDriver::Call(std::u16string_view peer, std::u16string_view number,
                           std::u16string_view context, std::string& request_id) {
  Error e;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    e = link_->Core().Call(peer, number, context, link_->Now(), request_id);
  }
  if (e == Error::kOk) wake_.Raise();
  return e;
}

void IoThreadDriver::SetTracking(bool on) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    link_->Core().SetTracking(on);
  }
  wake_.Raise();  // the tracker may have brought the deadline nearer
}

std::string IoThreadDriver::TakeRecords() {
  std::lock_guard<std::mutex> lock(mutex_);
  return link_->Core().TakeRecords();
}

bool IoThreadDriver::LoggedIn() {
  std::lock_guard<std::mutex> lock(mutex_);
  return link_->Core().LoggedIn();
}

void IoThreadDriver::Run() {
  // The login's reply may have brought lines with it: they wait in the core already.
  bool more = true;
  std::vector<std::u16string> calls;
  size_t records = 0;  // waiting, when some have arrived in the last turn
  while (!stop_) {
    // While work is left from the last turn there is nothing to wait for: the next turn takes
    // in what the socket holds by itself, and sends what an Originate queued meanwhile.
    bool readable = more, writable = more;
    if (!more) {
      const platform::TcpSocket* socket = nullptr;
      bool want_write = false;
      int wait_ms = 0;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        // Only this thread replaces or closes the socket, so it stays valid while we wait on it.
        socket = link_->SocketWhileOpen();
        want_write = link_->WantsWrite();
        wait_ms = WaitMs(link_->Core().NextDeadline(), link_->Now(), longest_wait_ms_);
      }
      bool raised = false;
      platform::WaitSocketOrSignal(socket, want_write, wake_, wait_ms, readable, writable, raised);
      ++wakeups_;
      if (raised) wake_.Lower();
    }
    if (stop_) break;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (readable || writable) link_->Service();
      more = link_->Turn();
      calls = link_->Core().TakeCalls();
      records = link_->Core().RecordsArrived() ? link_->Core().RecordsWaiting() : 0;
    }
    for (const std::u16string& caller : calls) {
      if (stop_) break;
      handlers_.on_call(caller);
    }
    // Here the host's queue is never emptied, so one nudge per arrival is enough.
    if (records > 0 && handlers_.on_records && !stop_) handlers_.on_records(records);
  }
}

std::unique_ptr<SessionDriver> StartPlatformDriver(std::unique_ptr<SessionLink> link,
                                                   SessionHandlers handlers) {
  return std::make_unique<IoThreadDriver>(std::move(link), std::move(handlers));
}

}  // namespace dorvex
