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

IoThreadDriver::IoThreadDriver(std::unique_ptr<SessionLink> link, SessionHandlers handlers)
    : IoThreadDriver(std::move(link), std::move(handlers), Options{}) {}

IoThreadDriver::IoThreadDriver(std::unique_ptr<SessionLink> link, SessionHandlers handlers,
                               Options options)
    : link_(std::move(link)), handlers_(std::move(handlers)), options_(options) {
  if (!wake_.Valid()) throw std::system_error(Error::kNoWakeSignal);
  // The thread holds the lock through a turn, so a reconnect's name lookup must not wait there
  // (Originate would wait with it): one still running fails that attempt, a later one takes it.
  link_->SetReconnectLookupWait(0);
  if (!thread_.Start([this] { Run(); })) {
    throw std::system_error(Error::kNoThread);
  }
}

IoThreadDriver::~IoThreadDriver() { Stop(); }

void IoThreadDriver::Stop() {
  if (stopped_) return;
  stopped_ = true;
  stop_ = true;
  wake_.Raise();
  thread_.Join();
}

Error IoThreadDriver::Originate(std::u16string_view peer, std::u16string_view number,
                                std::u16string_view context) {
  Error e;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    e = link_->Originate(peer, number, context);
  }
  if (e == Error::kOk) wake_.Raise();  // the thread sends it
  return e;
}

Error IoThreadDriver::Call(std::u16string_view peer, std::u16string_view number,
                           std::u16string_view context, std::string& request_id) {
  Error e;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    e = link_->Call(peer, number, context, request_id);
  }
  if (e == Error::kOk) wake_.Raise();
  return e;
}

void IoThreadDriver::SetTracking(bool on) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    link_->SetTracking(on);
  }
  wake_.Raise();  // the tracker may have brought the deadline nearer
}

RecordQueue IoThreadDriver::TakeRecords() {
  std::lock_guard<std::mutex> lock(mutex_);
  return link_->TakeRecords();
}

void IoThreadDriver::KeepOlderRecords(RecordQueue older) {
  std::lock_guard<std::mutex> lock(mutex_);
  link_->KeepOlderRecords(std::move(older));
}

void IoThreadDriver::Run() {
  // The login's reply may have brought lines with it: they wait in the core already.
  bool more = true;
  std::vector<std::u16string> calls;
  size_t records = 0;  // waiting, when some have arrived in the last turn
  while (!stop_) {
    // While work is left from the last turn there is nothing to wait for: the next turn takes
    // in what the socket holds by itself, and sends what an Originate queued meanwhile.
    bool readable = more, writable = false, raised = false;
    if (!more) {
      const platform::TcpSocket* socket = nullptr;
      bool want_write = false;
      int wait_ms = 0;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        // Only this thread replaces or closes the socket, so it stays valid while we wait on it.
        socket = link_->SocketWhileOpen();
        want_write = link_->WantsWrite();
        wait_ms = WaitMs(link_->NextDeadline(), link_->Now(), options_.longest_wait_ms);
      }
      options_.wait(socket, want_write, wake_, wait_ms, readable, writable, raised);
      if (raised) wake_.Lower();
    }
    if (stop_) break;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (readable) {
        more = link_->Readable();
      } else if (writable) {
        more = link_->Writable();
      } else {
        more = link_->DeadlineReached();  // or an action was queued
      }
      calls = link_->TakeCalls();
      records = link_->RecordsArrived() ? link_->RecordsWaiting() : 0;
    }
    for (const std::u16string& caller : calls) {
      if (stop_) break;
      handlers_.on_call(caller);
    }
    // Here the host's queue is never emptied, so one nudge per arrival is enough.
    if (records > 0 && handlers_.on_records && !stop_) handlers_.on_records(records);
  }
}

EventQueuePolicy PlatformEventQueue() { return {false, 1000}; }

std::unique_ptr<SessionDriver> StartPlatformDriver(std::unique_ptr<SessionLink> link,
                                                   SessionHandlers handlers) {
  return std::make_unique<IoThreadDriver>(std::move(link), std::move(handlers));
}

}  // namespace dorvex
