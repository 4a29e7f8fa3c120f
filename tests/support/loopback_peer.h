// A scripted TCP peer on 127.0.0.1 for tests: it stands in for the manager interface of an
// exchange. It listens on a port the system chooses, runs one thread, accepts one connection
// at a time, records every byte it receives, and runs a script of steps on the connection.
//
//   dorvex::test::LoopbackPeer peer;                   // listening at once
//   peer.Send("Asterisk Call Manager/1.1\r\n")
//       .AwaitReceived("\r\n\r\n")                     // the client's whole action
//       .Send("Response: Success\r\nMessage: Authentication accepted\r\n\r\n")
//       .Delay(std::chrono::milliseconds(5))
//       .CloseConnection();
//   conn.SetHost(u"127.0.0.1");
//   conn.SetPort(peer.Port());
//   ...
//   EXPECT_TRUE(peer.WaitUntilReceived("Action: login\r\n"));
//   EXPECT_EQ(peer.Received(), "...");
//
// Steps run in the order they were added, each as soon as the one before has finished; steps
// added before a client connects wait for it. CloseConnection and ResetConnection end the
// current connection; the steps after them apply to the next connection accepted. When the
// client closes first, the remaining steps carry over to the next connection too.
// All methods may be called from the test's thread while the peer runs.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/socket.h"

namespace dorvex::test {

class LoopbackPeer {
 public:
  using Millis = std::chrono::milliseconds;
  static constexpr Millis kDefaultWait{2000};

  // Listens on 127.0.0.1 with an ephemeral port and starts the peer's thread.
  explicit LoopbackPeer(int backlog = 16);
  // Stops the thread, closes the connection and the listener.
  ~LoopbackPeer();
  LoopbackPeer(const LoopbackPeer&) = delete;
  LoopbackPeer& operator=(const LoopbackPeer&) = delete;

  uint16_t Port() const { return port_; }

  // --- Script steps (each returns *this for chaining) ---
  // Sends the bytes (as many writes as the socket needs).
  LoopbackPeer& Send(std::string bytes);
  // Sends `chunk` `times` times over, without building the whole stream in memory.
  LoopbackPeer& SendRepeated(std::string chunk, size_t times);
  // Waits this long before the next step.
  LoopbackPeer& Delay(Millis delay);
  // Waits until the bytes received on this connection after the previous match contain
  // `needle`.
  LoopbackPeer& AwaitReceived(std::string needle);
  // Orderly close: shuts down the sending side and closes (the client reads end of stream).
  LoopbackPeer& CloseConnection();
  // Abortive close (SO_LINGER 0): the client sees a reset.
  LoopbackPeer& ResetConnection();

  // --- Observation ---
  // Bytes received on a connection: `connection` counts from 0 in accept order; -1 is the
  // latest. Empty when there is no such connection.
  std::string Received(int connection = -1) const;
  // Connections accepted so far.
  int Accepted() const;
  // Waits until the latest connection's received bytes contain `needle`.
  bool WaitUntilReceived(std::string_view needle, Millis timeout = kDefaultWait) const;
  // Waits until `count` connections have been accepted.
  bool WaitUntilAccepted(int count, Millis timeout = kDefaultWait) const;
  // Waits until every script step has run.
  bool WaitUntilIdle(Millis timeout = kDefaultWait) const;
  // Waits until the latest connection has ended (closed by either side).
  bool WaitUntilDisconnected(Millis timeout = kDefaultWait) const;

  // Closes the listening socket: later connects are refused. The current connection stays.
  void StopListening();

 private:
  struct Step {
    enum Kind { kSend, kDelay, kAwait, kClose, kReset };
    explicit Step(Kind k) : kind(k) {}
    Kind kind;
    std::string bytes;     // kSend: the chunk; kAwait: the needle
    size_t times = 1;      // kSend: repetitions left
    size_t offset = 0;     // kSend: bytes of the current repetition already sent
    Millis delay{0};       // kDelay
    bool started = false;  // kDelay
    std::chrono::steady_clock::time_point until{};
  };

  LoopbackPeer& AddStep(Step step);
  void Run();
  void PumpReceive(std::unique_lock<std::mutex>& lock, int wait_ms);
  void RunSteps();
  void EndConnection(bool reset);

  platform::TcpListener listener_;
  uint16_t port_ = 0;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool stop_ = false;
  bool stop_listening_ = false;
  bool listener_open_ = true;
  std::deque<Step> steps_;
  std::vector<std::string> received_;  // one per accepted connection
  size_t match_from_ = 0;              // AwaitReceived searches from here
  bool connected_ = false;
  platform::TcpSocket connection_;  // touched by the peer's thread only
  std::thread thread_;
};

// A port on 127.0.0.1 where a connect attempt neither succeeds nor fails: a listener that never
// accepts, its queue filled, so the system drops further connection requests unanswered.
// Stands in for an address that never answers without sending a packet off this machine.
class UnansweredPort {
 public:
  UnansweredPort();
  // False when this system did not start dropping requests (the test should be skipped).
  bool Ready() const { return ready_; }
  uint16_t Port() const { return listener_.LocalPort(); }

 private:
  platform::TcpListener listener_;
  std::vector<platform::TcpSocket> fillers_;
  bool ready_ = false;
};

// A port on 127.0.0.1 where nothing listens (taken from the system, then given back).
uint16_t FreePort();

}  // namespace dorvex::test
