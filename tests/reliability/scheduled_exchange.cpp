/*
 * Plays the server side of one connection at a time on its own thread, while test threads steer it
 * through state guarded by mutex_. Run accepts a client, greets it, collects its bytes with
 * TakeIn, answers the login and then lets SendDue work through the queue. Test calls leave
 * requests or read counters under the lock, and changed_ wakes those that wait. Queued pieces
 * outlive a session, so a later login continues with them.
 */
#include "reliability/scheduled_exchange.h"

#include <algorithm>
#include <stdexcept>

namespace dorvex::test {
namespace {

constexpr char kGreeting[] = "Asterisk Call Manager/9.0.0\r\n";
constexpr char kAccepted[] =
    "Response: Success\r\nMessage: Authentication accepted\r\n\r\nEvent: FullyBooted\r\n"
    "Privilege: system,all\r\nStatus: Fully Booted\r\n\r\n";

}  // namespace

ScheduledExchange::ScheduledExchange(uint16_t port) {
  if (int e = listener_.Listen(port, 16)) {
    throw std::runtime_error("exchange cannot listen on port " + std::to_string(port) + ": error " +
                             std::to_string(e));
  }
  // Read after Listen, because port 0 gets its real number there. The thread starts last, once the
  // listener is ready for it.
  port_ = listener_.LocalPort();
  thread_ = std::thread([this] { Run(); });
}

ScheduledExchange::~ScheduledExchange() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  // The lock is released before joining, since Run needs it to see stop_ and finish.
  thread_.join();
}

void ScheduledExchange::Stream(std::vector<std::string> pieces, Micros every) {
  std::lock_guard<std::mutex> lock(mutex_);
  Pieces p;
  p.pieces = std::move(pieces);
  p.every = every;
  queue_.push_back(std::move(p));
}

void ScheduledExchange::EndSession(bool reset) {
  std::unique_lock<std::mutex> lock(mutex_);
  end_request_ = reset ? 2 : 1;
  // Run sets the request back to 0 as its acknowledgement, even when no connection was open to
  // end.
  changed_.wait(lock, [&] { return end_request_ == 0; });
}

void ScheduledExchange::AnswerLogins(bool answer) {
  std::lock_guard<std::mutex> lock(mutex_);
  answer_logins_ = answer;
}

int ScheduledExchange::LoggedIn() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return logged_in_;
}

bool ScheduledExchange::WaitUntilLoggedIn(int sessions, Millis timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  // The count runs over all sessions, so waiting for a reconnect after the first login means
  // passing 2, not 1.
  return changed_.wait_for(lock, timeout, [&] { return logged_in_ >= sessions; });
}

bool ScheduledExchange::AllSent() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return queue_.empty();
}

bool ScheduledExchange::WaitUntilAllSent(Millis timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return queue_.empty(); });
}

std::string ScheduledExchange::Received() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return received_;
}

ScheduledExchange::Micros ScheduledExchange::LongestStall() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return longest_stall_;
}

ScheduledExchange::Micros ScheduledExchange::LargestLag() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return largest_lag_;
}

void ScheduledExchange::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stop_) {
    if (end_request_ != 0) {
      if (connection_.IsOpen()) CloseSession(end_request_ == 2);
      end_request_ = 0;
      changed_.notify_all();
    }
    if (!connection_.IsOpen()) {
      // The lock is dropped while waiting for a client so that test calls can get in; the new
      // socket stays in a local until the lock is held again.
      lock.unlock();
      platform::TcpSocket accepted;
      listener_.Accept(5, accepted);
      lock.lock();
      if (accepted.IsOpen()) {
        connection_ = std::move(accepted);
        // Bytes of the previous client must go, or its old login would be answered on the new
        // connection.
        session_.clear();
        session_logged_in_ = false;
        if (!SendWhole(kGreeting)) CloseSession(false);
      }
      continue;
    }
    TakeIn();
    if (!connection_.IsOpen()) continue;
    if (!session_logged_in_ && answer_logins_) {
      // The search covers the session's bytes so far, so a login split over several receives is
      // still found, as is one that arrived while answers were switched off. The blank line after
      // it marks the action as complete.
      const size_t action = session_.find("Action: login\r\n");
      if (action != std::string::npos && session_.find("\r\n\r\n", action) != std::string::npos) {
        if (!SendWhole(kAccepted)) {
          CloseSession(false);
          continue;
        }
        session_logged_in_ = true;
        ++logged_in_;
        changed_.notify_all();
      }
    }
    if (session_logged_in_) SendDue();
    if (!connection_.IsOpen()) continue;
    lock.unlock();
    bool ready = false;
    // The short wait brings the loop back for due pieces, stop and end requests even when the
    // client is silent. `ready` is not consulted because TakeIn tries a receive anyway.
    connection_.WaitReadable(1, ready);
    lock.lock();
  }
  if (connection_.IsOpen()) CloseSession(false);
  listener_.Close();
}

void ScheduledExchange::TakeIn() {
  char buf[16 * 1024];
  for (;;) {
    size_t got = 0;
    const int e = connection_.Receive(buf, sizeof buf, got);
    if (e == platform::kSocketWouldBlock) return;
    if (e != 0 || got == 0) {  // the client closed or reset
      connection_.Close();
      EndStall(Clock::now());
      if (!queue_.empty()) queue_.front().offset = 0;  // a cut-off piece starts over next time
      changed_.notify_all();
      return;
    }
    received_.append(buf, got);
    session_.append(buf, got);
    changed_.notify_all();
  }
}

void ScheduledExchange::SendDue() {
  while (!queue_.empty()) {
    Pieces& s = queue_.front();
    if (!s.started) {
      // The schedule starts at the first attempt in a logged-in session, not when the pieces were
      // queued. It is not restarted after a reconnect, so pieces that fell due meanwhile go out
      // back to back.
      s.started = true;
      s.start = Clock::now();
    }
    while (s.next < s.pieces.size()) {
      // With `every` at 20000 microseconds, piece 3 is due 60000 after the start. Counting from
      // the start keeps one late piece from shifting the later ones.
      const Clock::time_point due = s.start + s.every * static_cast<int64_t>(s.next);
      const Clock::time_point now = Clock::now();
      if (now < due) return;
      std::string& piece = s.pieces[s.next];
      size_t sent = 0;
      const int e = connection_.SendSome(piece.data() + s.offset, piece.size() - s.offset, sent);
      if (e == platform::kSocketWouldBlock) {
        // Repeated refusals keep the first time, so the stall is measured from its beginning.
        if (!stalled_) {
          stalled_ = true;
          stalled_since_ = now;
        }
        return;
      }
      EndStall(Clock::now());
      if (e != 0) {  // the client is gone
        CloseSession(false);
        return;
      }
      // The socket may take part of a piece; the loop then sends the rest from this offset.
      s.offset += sent;
      if (s.offset == piece.size()) {
        // Unpaced pieces are all due at the start, so their lag would merely measure the length of
        // the transfer.
        if (s.every.count() > 0) {
          largest_lag_ =
              std::max(largest_lag_, std::chrono::duration_cast<Micros>(Clock::now() - due));
        }
        std::string().swap(piece);  // sent: the memory goes back
        s.offset = 0;
        ++s.next;
      }
    }
    // `s` refers to the front element and must not be used after this.
    queue_.pop_front();
    changed_.notify_all();
  }
}

bool ScheduledExchange::SendWhole(const char* text) {
  const std::string bytes(text);
  size_t done = 0;
  const auto give_up = Clock::now() + std::chrono::seconds(2);
  while (done < bytes.size()) {
    size_t sent = 0;
    const int e = connection_.SendSome(bytes.data() + done, bytes.size() - done, sent);
    if (e == platform::kSocketWouldBlock) {
      // The deadline is checked while the socket refuses bytes, so a client that does not read
      // cannot hold the thread, and the mutex with it, indefinitely.
      if (Clock::now() > give_up) return false;
      std::this_thread::sleep_for(Millis(1));
      continue;
    }
    if (e != 0) return false;
    done += sent;
  }
  return true;
}

void ScheduledExchange::CloseSession(bool reset) {
  if (reset) {
    connection_.SetResetOnClose();
  } else {
    // Unread bytes at close would turn the orderly close into a reset: read them first.
    char buf[16 * 1024];
    size_t got = 0;
    while (connection_.Receive(buf, sizeof buf, got) == 0 && got > 0) received_.append(buf, got);
    connection_.ShutdownSend();
  }
  connection_.Close();
  EndStall(Clock::now());
  // `next` stays as it is: pieces sent whole are not repeated, and the interrupted one is sent
  // again from its first byte.
  if (!queue_.empty()) queue_.front().offset = 0;
  session_logged_in_ = false;
  changed_.notify_all();
}

void ScheduledExchange::EndStall(Clock::time_point now) {
  // Makes the call harmless when no send was held up, so the closing paths can call it
  // unconditionally.
  if (!stalled_) return;
  stalled_ = false;
  longest_stall_ =
      std::max(longest_stall_, std::chrono::duration_cast<Micros>(now - stalled_since_));
}

}  // namespace dorvex::test
