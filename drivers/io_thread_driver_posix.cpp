#include "drivers/io_thread_driver_posix.h"

#include <algorithm>
#include <stdexcept>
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

IoThreadDriver::IoThreadDriver(std::unique_ptr<SessionLink> link, CallHandler on_call,
                               int longest_wait_ms)
    : link_(std::move(link)), on_call_(std::move(on_call)), longest_wait_ms_(longest_wait_ms) {
  if (!wake_.Valid()) throw std::runtime_error("the component's I/O thread cannot run: no eventfd");
  // The thread holds the lock through a turn, so a reconnect's name lookup must not wait there
  // (Originate would wait with it): one still running fails that attempt, a later one takes it.
  link_->SetReconnectLookupWait(0);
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
  {
    std::lock_guard<std::mutex> lock(mutex_);
    link_->Core().Originate(peer, number, context, link_->Now());
  }
  wake_.Raise();  // the thread sends it
}

bool IoThreadDriver::LoggedIn() {
  std::lock_guard<std::mutex> lock(mutex_);
  return link_->Core().LoggedIn();
}

void IoThreadDriver::Run() {
  // The login's reply may have brought lines with it: they wait in the core already.
  bool more = true;
  std::vector<std::u16string> calls;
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
    }
    for (const std::u16string& caller : calls) {
      if (stop_) break;
      on_call_(caller);
    }
  }
}

std::unique_ptr<SessionDriver> StartPlatformDriver(std::unique_ptr<SessionLink> link,
                                                   CallHandler on_call) {
  return std::make_unique<IoThreadDriver>(std::move(link), std::move(on_call));
}

}  // namespace dorvex
