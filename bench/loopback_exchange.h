// A manager interface on 127.0.0.1 that answers as an Asterisk exchange does (the fake
// exchange's session logic, one per connection) over plain sockets with the system's defaults:
// no TCP_NODELAY and no quick acknowledgements, so it acknowledges late as a real exchange on
// Linux does, and it answers a request only once the request's empty line has arrived. Any
// number of connections; one thread. The benchmarks ask it to ring, write, or drop sessions
// and get back when it did so.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tools/fake_exchange/exchange_session.h"

namespace dorvex::bench {

using Clock = std::chrono::steady_clock;

class LoopbackExchange {
 public:
  explicit LoopbackExchange(fake::ExchangeOptions options = {});
  ~LoopbackExchange();
  LoopbackExchange(const LoopbackExchange&) = delete;
  LoopbackExchange& operator=(const LoopbackExchange&) = delete;

  uint16_t Port() const { return port_; }

  struct Sent {
    Clock::time_point started;  // the command ran (an injected call was placed)
    Clock::time_point writing;  // just before its first byte went to the system
    Clock::time_point handed;   // the system had taken the last byte
    size_t lines = 0;           // lines that went out; 0: the times above are all `started`
  };
  // An incoming call from `caller` to `callee` on every logged-in session. A session that an
  // Originate holds keeps it back: nothing goes out then.
  Sent Ring(const std::string& caller, const std::string& callee);
  // Writes `bytes` on every logged-in session.
  Sent Write(std::string bytes);
  // Ends every open session, orderly or with a reset, and goes on listening.
  Sent Drop(bool reset);
  // Stops or resumes reading the sessions, as an exchange that is busy elsewhere: what the
  // clients send then waits in the system's buffers.
  void SetReading(bool reading);

  // Logins accepted so far, and when the request of the i-th arrived.
  size_t Logins() const;
  Clock::time_point LoginAt(size_t i) const;
  bool AwaitLogins(size_t count, std::chrono::milliseconds limit) const;
  // "Action: login" requests received so far (first logins and keep-alives).
  size_t LoginRequests() const;

 private:
  struct Client;
  using Command = std::function<void()>;

  Sent Run(Command command);
  void Loop();
  void Accept();
  void Receive(Client& c);
  void Take(Client& c, fake::SessionOutput out, bool for_command);
  void Flush(Client& c);
  void Close(Client& c, bool reset);

  int listener_ = -1;
  int wake_ = -1;  // an eventfd: a command is waiting
  uint16_t port_ = 0;
  fake::ExchangeOptions options_;
  std::vector<std::unique_ptr<Client>> clients_;  // the loop's thread only
  bool reading_ = true;                           // the loop's thread only

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::deque<Command> commands_;
  bool stop_ = false;
  bool command_done_ = false;
  Sent result_;
  std::vector<Clock::time_point> logins_;
  size_t login_requests_ = 0;

  std::thread thread_;
};

}  // namespace dorvex::bench
