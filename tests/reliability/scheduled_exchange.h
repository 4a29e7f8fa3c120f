// An exchange on 127.0.0.1 for the fault tests. It logs every client in (the greeting, then
// "Authentication accepted" once a login action has arrived), then sends what the test queued,
// piece by piece on a schedule, from its own thread; a new connection is logged in the same way.
//
// What LoopbackPeer does not do and these tests need: it can listen on a given port (an
// exchange restarting where it was), it paces its sends (a drip, a steady event rate), and it
// measures how long its own sends were held up by a reader that did not keep up.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/socket.h"

namespace dorvex::test {

class ScheduledExchange {
 public:
  using Clock = std::chrono::steady_clock;
  using Micros = std::chrono::microseconds;
  using Millis = std::chrono::milliseconds;

  // Listens on 127.0.0.1:`port` (0: a port the system chooses). Throws when it cannot.
  explicit ScheduledExchange(uint16_t port = 0);
  // Stops: the current connection is closed as a stopping process's would be, the port freed.
  ~ScheduledExchange();
  ScheduledExchange(const ScheduledExchange&) = delete;
  ScheduledExchange& operator=(const ScheduledExchange&) = delete;

  uint16_t Port() const { return port_; }

  // Queues pieces for the logged-in session (or the next one): piece k is due `every` * k after
  // the stream starts; `every` 0 sends them as fast as the socket takes them.
  void Stream(std::vector<std::string> pieces, Micros every = Micros(0));
  // Ends the current session with an orderly close or a reset, and returns once it has.
  // Pieces not yet sent wait for the next session.
  void EndSession(bool reset);

  // While false, a new session gets the greeting but no answer to its login, so the client's
  // wait for the acceptance runs its course. True again answers a session still waiting.
  void AnswerLogins(bool answer);

  // Sessions whose login was accepted, counting from 1.
  int LoggedIn() const;
  bool WaitUntilLoggedIn(int sessions, Millis timeout) const;
  // Every queued piece has been handed to the system.
  bool AllSent() const;
  bool WaitUntilAllSent(Millis timeout) const;
  // All bytes received, over all sessions.
  std::string Received() const;

  // The longest time one send waited for room in the socket, and the latest a paced piece
  // went out after it was due.
  Micros LongestStall() const;
  Micros LargestLag() const;

 private:
  struct Pieces {
    std::vector<std::string> pieces;
    Micros every{0};
    size_t next = 0;    // the piece being sent
    size_t offset = 0;  // bytes of it already sent
    bool started = false;
    Clock::time_point start{};
  };

  void Run();
  void TakeIn();
  void SendDue();
  bool SendWhole(const char* text);
  void CloseSession(bool reset);
  void EndStall(Clock::time_point now);

  platform::TcpListener listener_;
  uint16_t port_ = 0;
  platform::TcpSocket connection_;  // the exchange's thread only

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool stop_ = false;
  int end_request_ = 0;  // 1 close, 2 reset
  std::deque<Pieces> queue_;
  std::string received_;
  std::string session_;  // received on the current connection
  bool session_logged_in_ = false;
  bool answer_logins_ = true;
  int logged_in_ = 0;
  bool stalled_ = false;
  Clock::time_point stalled_since_{};
  Micros longest_stall_{0};
  Micros largest_lag_{0};
  std::thread thread_;
};

}  // namespace dorvex::test
