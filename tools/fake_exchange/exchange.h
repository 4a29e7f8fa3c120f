// The fake Asterisk exchange of the tests, the benchmarks and the demo: a manager interface on
// 127.0.0.1 (or ::1), served from a thread of its own, one ExchangeSession per connection. POSIX
// sockets, or Winsock on Windows, so that a test under Wine keeps it in its own process. Its
// sockets keep the system's defaults (no TCP_NODELAY but for EndSessions' last bytes), so it
// acknowledges late as a real exchange does.
//
// What a connection does with what it reads is its Behaviour, which Behave() changes at any
// time, for every connection or for one. What goes out besides the answers is queued as steps,
// run in order, each once the system has taken the one before:
//   - Send, SendRepeated, Delay, AwaitReceived, CloseConnection and ResetConnection act on the
//     oldest open connection, logged in or not (with kScripted the test writes every byte);
//   - Stream pieces go to every logged-in session, piece k due `every` * k after the first.
// A step whose connections all end before they took it runs again on the next one. Commands
// (Ring, Call, DropCalls, Write, EndSessions, StopListening, Listen) run at once, beside the
// queue, and return once the system has taken what they wrote. Every method may be called from
// any thread.
//
// Whole calls (Call, and an Originate when the options ask for it) live on one switchboard that
// outlasts the connections: a client that comes back mid-call lists the channels still up
// (CoreShowChannels) and hears the rest of the call.
//
//   fake::Exchange exchange;                     // answers as Asterisk does
//   fake::Exchange peer(fake::kScripted);        // answers nothing, greets nobody
//   peer.Send("Asterisk Call Manager/1.1\r\n").AwaitReceived("\r\n\r\n").CloseConnection();
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tools/fake_exchange/exchange_session.h"

namespace dorvex::fake {

enum class Answers {
  kAll,               // every request, as Asterisk answers it
  kLoginOnly,         // the first login; later requests go unanswered, steps still go out
  kSilentAfterLogin,  // the first login, then nothing more at all: no answer, step or call
  kNone,              // no request (a login waits for ever); steps still go out
};

struct Behaviour {
  Answers answers = Answers::kAll;
  bool greet = true;  // the greeting line as the connection is accepted
  bool read = true;   // false: never reads, so what the client writes backs up (and a close
                      // by the client goes unseen)
};
// For tests that write every byte themselves.
inline constexpr Behaviour kScripted{Answers::kNone, false, true};
// Logs every client in, then sends only what the test streams: no answer falls inside a block.
inline constexpr Behaviour kStreaming{Answers::kLoginOnly, true, true};

struct ExchangeSetup {
  ExchangeOptions protocol{};
  Behaviour behaviour{};
  uint16_t port = 0;                              // 0: one the system picks
  bool ipv6 = false;                              // listens on ::1 instead of 127.0.0.1
  std::function<void(const std::string&)> log{};  // every line worth telling, secrets masked
};

class Exchange {
 public:
  using Millis = std::chrono::milliseconds;
  using Micros = std::chrono::microseconds;
  static constexpr Millis kWait{2000};
  static constexpr int kAll = 0;      // as a connection number: every one, open and to come
  static constexpr int kLatest = -1;  // the one accepted last

  // Listens at once (throws std::runtime_error when it cannot) and serves until destroyed,
  // which closes the open connections as a stopping process's would be.
  explicit Exchange(ExchangeSetup setup = {});
  explicit Exchange(Behaviour behaviour, uint16_t port = 0);
  ~Exchange();
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  uint16_t Port() const { return port_; }
  // For connection `connection` (counting from 1 in accept order), or every one.
  void Behave(Behaviour behaviour, int connection = kAll);

  // --- steps ---
  Exchange& Send(std::string bytes);
  // `chunk` `times` over, without the whole stream in memory.
  Exchange& SendRepeated(std::string chunk, size_t times);
  Exchange& Delay(Millis delay);
  // Until the connection's bytes after the previous match contain `needle`.
  Exchange& AwaitReceived(std::string needle);
  Exchange& CloseConnection();  // orderly: the client reads the end of the stream
  Exchange& ResetConnection();  // abortive (SO_LINGER 0): the client sees a reset
  // `every` 0: as fast as the sockets take them (a burst).
  Exchange& Stream(std::vector<std::string> pieces, Micros every = Micros(0));
  bool Idle() const;  // every step has run
  bool WaitUntilIdle(Millis timeout = kWait) const;

  // --- commands ---
  struct Sent {
    Time started;            // the command ran
    Time writing;            // its first byte was handed over; `started` when it wrote nothing
    Time handed;             // the system had taken its last byte (or the sessions were ended)
    size_t lines = 0;        // lines it wrote
    std::string linkedid{};  // Call: the Linkedid that names the call
  };
  // An incoming call on every logged-in session, in the dial style of the options (held where
  // an Originate holds the session).
  Sent Ring(const std::string& caller, const std::string& callee);
  // A whole call, from its Newchannel at once to its last Hangup `ring_for` + `talk_for` later,
  // heard by every logged-in session and by those that log in while it lasts (from then on).
  // `Sent` covers its first events.
  Sent Call(const CallPlan& plan);
  // As an exchange that restarts: its calls are gone at once, without a Hangup or any later
  // event, and CoreShowChannels lists none of their channels. Returns how many channels were
  // up. Pair it with EndSessions, as the restart closes every session too.
  size_t DropCalls();
  Sent Write(const std::string& bytes);  // on every logged-in session
  // Ends every open connection, after writing `last` on each in the same moment.
  Sent EndSessions(bool reset, const std::string& last = {});
  // Connects are refused until Listen() listens again on the same port (throws if taken).
  void StopListening();
  void Listen();

  // --- what it saw ---
  int Accepted() const;
  int Open() const;
  int LoggedIn() const;       // logins accepted
  Time LoginAt(int i) const;  // when the request of the i-th (from 0) arrived
  std::string Received(int connection = kAll) const;  // kAll: every connection's, in turn
  // The switchboard's channels between their Newchannel and their Hangup now.
  size_t ChannelsUp() const;
  Micros LongestStall() const;  // the longest a send waited for room
  Micros LargestLag() const;    // the latest a paced piece was taken after it was due
  bool WaitUntilAccepted(int count, Millis timeout = kWait) const;
  bool WaitUntilLoggedIn(int count, Millis timeout = kWait) const;
  bool WaitUntilReceived(std::string_view needle, Millis timeout = kWait) const;  // the latest
  bool WaitUntilDisconnected(Millis timeout = kWait) const;                       // the latest

 private:
  struct Client;
  struct Step;
  struct Command;
  void Loop();
  Sent Run(std::function<void(Command&)> body);
  void OpenListener();
  Exchange& AddStep(Step step);
  void Wake();
  void Accept();
  void Receive(Client& c, Time now);
  void Answer(Client& c, Time now);
  void Deliver(Client& c, SessionOutput out, Command* command = nullptr);
  void Flush(Client& c);
  void End(Client& c, bool reset);
  void RunSteps(Time now, Time* wake);
  void Reap();
  Behaviour BehaviourOf(int number) const;
  bool Silent(const Client& c) const;
  bool Answering(const Client& c) const;  // it answers requests and lets its due bytes out
  Client* Find(int number);

  const ExchangeOptions protocol_;
  const std::function<void(const std::string&)> log_;
  uintptr_t listener_;
  uintptr_t wake_;
  uint16_t port_ = 0;
  const bool ipv6_;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool stop_ = false;
  Behaviour behaviour_;
  std::map<int, Behaviour> behaviour_of_;
  Switchboard board_;                             // the calls every session hears
  std::vector<std::unique_ptr<Client>> clients_;  // open, in accept order
  struct Record {
    std::string received;
    bool open = true;
  };
  std::vector<Record> records_;  // every connection accepted
  std::deque<Step> steps_;
  Time batch_start_{};
  std::deque<Command*> commands_;
  std::vector<Time> logins_;
  Micros longest_stall_{0};
  Micros largest_lag_{0};
  std::thread thread_;
};

}  // namespace dorvex::fake
