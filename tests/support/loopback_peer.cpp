/*
 * Runs a scripted TCP peer on its own thread, and makes ports that hang or refuse. The test's
 * thread queues steps and reads the records under `mutex_`, while Run accepts a connection,
 * advances the script and receives, in turn. Changes to the shared state are announced through
 * `changed_`, on which the WaitUntil methods sleep. Run gives up the mutex while it waits on a
 * socket, so the test's calls can get in between.
 */
#include "support/loopback_peer.h"

#include <stdexcept>

namespace dorvex::test {
namespace {

uint32_t LoopbackAddress() {
  uint32_t a = 0;
  platform::ResolveIpv4("127.0.0.1", a);
  return a;
}

}  // namespace

LoopbackPeer::LoopbackPeer(int backlog) {
  // Throwing here is possible because no thread has been started yet that would need joining.
  if (int e = listener_.Listen(0, backlog)) {
    throw std::runtime_error("loopback peer cannot listen: error " + std::to_string(e));
  }
  port_ = listener_.LocalPort();
  thread_ = std::thread([this] { Run(); });
}

// The join comes before the members are destroyed, since Run uses them to its last line. The loop
// sees `stop_` soon, because its socket waits last 5 ms at most and a pending Delay returns
// instead of sleeping.
LoopbackPeer::~LoopbackPeer() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

LoopbackPeer& LoopbackPeer::AddStep(Step step) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    steps_.push_back(std::move(step));
  }
  changed_.notify_all();
  return *this;
}

LoopbackPeer& LoopbackPeer::Send(std::string bytes) { return SendRepeated(std::move(bytes), 1); }

LoopbackPeer& LoopbackPeer::SendRepeated(std::string chunk, size_t times) {
  Step s(Step::kSend);
  s.bytes = std::move(chunk);
  // An empty chunk gets no repetitions, so the step finishes without calling SendSome.
  s.times = s.bytes.empty() ? 0 : times;
  return AddStep(std::move(s));
}

LoopbackPeer& LoopbackPeer::Delay(Millis delay) {
  Step s(Step::kDelay);
  s.delay = delay;
  return AddStep(std::move(s));
}

LoopbackPeer& LoopbackPeer::AwaitReceived(std::string needle) {
  Step s(Step::kAwait);
  s.bytes = std::move(needle);
  return AddStep(std::move(s));
}

LoopbackPeer& LoopbackPeer::CloseConnection() { return AddStep(Step(Step::kClose)); }

LoopbackPeer& LoopbackPeer::ResetConnection() { return AddStep(Step(Step::kReset)); }

std::string LoopbackPeer::Received(int connection) const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (received_.empty()) return {};
  if (connection < 0) return received_.back();
  if (static_cast<size_t>(connection) >= received_.size()) return {};
  return received_[static_cast<size_t>(connection)];
}

int LoopbackPeer::Accepted() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<int>(received_.size());
}

// Looks through the whole record of the latest connection, whatever AwaitReceived has already
// matched; a newly accepted connection starts with an empty record.
bool LoopbackPeer::WaitUntilReceived(std::string_view needle, Millis timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] {
    return !received_.empty() && received_.back().find(needle) != std::string::npos;
  });
}

bool LoopbackPeer::WaitUntilAccepted(int count, Millis timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout,
                           [&] { return received_.size() >= static_cast<size_t>(count); });
}

// Also true before any step is added. A step leaves the queue once it has finished, so steps
// waiting for a client keep this false.
bool LoopbackPeer::WaitUntilIdle(Millis timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return steps_.empty(); });
}

bool LoopbackPeer::WaitUntilDisconnected(Millis timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  // The record check tells a connection that has ended from one that never came.
  return changed_.wait_for(lock, timeout, [&] { return !received_.empty() && !connected_; });
}

void LoopbackPeer::StopListening() {
  std::unique_lock<std::mutex> lock(mutex_);
  stop_listening_ = true;
  changed_.notify_all();
  // The peer's thread owns the listener; wait until it has closed it.
  changed_.wait(lock, [&] { return !listener_open_; });
}

// Holds the mutex except during the socket waits and the condition wait. The script goes before
// receiving, so an AwaitReceived step sees bytes from an earlier turn.
void LoopbackPeer::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stop_) {
    if (stop_listening_ && listener_open_) {
      listener_.Close();
      listener_open_ = false;
      changed_.notify_all();
    }
    if (!connected_) {
      if (!listener_open_) {
        changed_.wait_for(lock, Millis(5));
        continue;
      }
      lock.unlock();
      platform::TcpSocket accepted;
      // Waits at most 5 ms, so that `stop_` and `stop_listening_` are looked at again; with no
      // client the socket stays closed and the loop goes round.
      listener_.Accept(5, accepted);
      lock.lock();
      if (accepted.IsOpen()) {
        connection_ = std::move(accepted);
        connected_ = true;
        received_.emplace_back();
        // The position is an index into the latest record, which has just been replaced by an
        // empty one.
        match_from_ = 0;
        changed_.notify_all();
      }
      continue;
    }
    RunSteps();
    // RunSteps may have ended the connection.
    if (connected_) PumpReceive(lock, 1);
  }
  connection_.Close();
  listener_.Close();
  // Also lets a StopListening call return, as it waits without a time limit.
  listener_open_ = false;
  changed_.notify_all();
}

// Waits up to `wait_ms` with the mutex released, then reads with it held until the socket has no
// more to give.
void LoopbackPeer::PumpReceive(std::unique_lock<std::mutex>& lock, int wait_ms) {
  if (wait_ms > 0) {
    lock.unlock();
    bool ready = false;
    connection_.WaitReadable(wait_ms, ready);
    lock.lock();
    if (!ready) return;
  }
  char buf[16 * 1024];
  for (;;) {
    size_t got = 0;
    int e = connection_.Receive(buf, sizeof buf, got);
    if (e == platform::kSocketWouldBlock) return;
    if (e != 0 || got == 0) {  // the client closed or reset
      connection_.Close();
      connected_ = false;
      // Just the offset goes back: of three repetitions with one complete and the second cut off,
      // the next connection gets two. A delay already started keeps its deadline.
      if (!steps_.empty()) steps_.front().offset = 0;  // a cut-off send starts over next time
      changed_.notify_all();
      return;
    }
    received_.back().append(buf, got);
    changed_.notify_all();
  }
}

// Goes as far as it can without waiting. A return leaves the front step queued, its progress kept
// in the Step, for Run's next turn; a break means the step is done and is popped.
void LoopbackPeer::RunSteps() {
  while (connected_ && !steps_.empty()) {
    Step& st = steps_.front();
    switch (st.kind) {
      case Step::kSend:
        while (st.times > 0) {
          size_t sent = 0;
          int e =
              connection_.SendSome(st.bytes.data() + st.offset, st.bytes.size() - st.offset, sent);
          if (e == platform::kSocketWouldBlock) return;  // no room yet: receive, then retry
          if (e != 0) {                                  // the client is gone
            steps_.pop_front();
            EndConnection(false);
            return;
          }
          // A write may take part of the chunk: of 10 bytes, 6 and then 4 bring the offset to 10,
          // which completes one repetition.
          st.offset += sent;
          if (st.offset == st.bytes.size()) {
            st.offset = 0;
            --st.times;
          }
        }
        break;
      case Step::kDelay:
        if (!st.started) {
          st.started = true;
          // Set when the step is first reached, so the delay counts from the end of the step
          // before, not from when it was queued.
          st.until = std::chrono::steady_clock::now() + st.delay;
        }
        if (std::chrono::steady_clock::now() < st.until) return;
        break;
      case Step::kAwait: {
        size_t at = received_.back().find(st.bytes, match_from_);
        if (at == std::string::npos) return;
        // Continues after the match, so each needle needs bytes of its own: a 4-byte match at 20
        // makes the next search start at 24.
        match_from_ = at + st.bytes.size();
        break;
      }
      case Step::kClose:
      case Step::kReset:
        EndConnection(st.kind == Step::kReset);
        // Popped after EndConnection, so whoever sees the script idle also finds the connection
        // closed.
        steps_.pop_front();
        changed_.notify_all();
        return;
    }
    steps_.pop_front();
    changed_.notify_all();
  }
}

// Drained bytes still go into the record, so Received shows what the client sent just before an
// orderly close.
void LoopbackPeer::EndConnection(bool reset) {
  if (reset) {
    connection_.SetResetOnClose();
  } else {
    // Unread bytes at close would turn the orderly close into a reset: read them first.
    char buf[16 * 1024];
    size_t got = 0;
    while (connection_.Receive(buf, sizeof buf, got) == 0 && got > 0) {
      received_.back().append(buf, got);
    }
    connection_.ShutdownSend();
  }
  connection_.Close();
  connected_ = false;
  changed_.notify_all();
}

// Connects to its own listener up to 32 times, 200 ms each, until one attempt times out. Ready
// stays false if a call fails or all 32 connect.
UnansweredPort::UnansweredPort() {
  if (listener_.Listen(0, 0) != 0) return;
  const uint32_t address = LoopbackAddress();
  for (int i = 0; i < 32; ++i) {
    platform::TcpSocket s;
    if (s.Create() != 0) return;
    int error = 0;
    switch (s.Connect(address, listener_.LocalPort(), 200, error)) {
      case platform::ConnectOutcome::kConnected:
        fillers_.push_back(std::move(s));
        continue;
      case platform::ConnectOutcome::kTimedOut:
        ready_ = true;  // the queue is full: this and later requests go unanswered
        return;
      case platform::ConnectOutcome::kFailed:
        return;
    }
  }
}

// The port is read while the listener still holds it; 0 means none could be had.
uint16_t FreePort() {
  platform::TcpListener l;
  if (l.Listen(0, 1) != 0) return 0;
  return l.LocalPort();
}

}  // namespace dorvex::test
