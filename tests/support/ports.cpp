/*
 * Makes a port that stops answering by connecting up to 32 times to a listener that never accepts,
 * until one attempt times out, and finds a free port by briefly listening on one.
 */
#include "support/ports.h"

namespace dorvex::test {

UnansweredPort::UnansweredPort() {
  if (listener_.Listen(0, 0) != Error::kOk) return;
  for (int i = 0; i < 32; ++i) {
    platform::TcpSocket s;
    if (s.Create() != Error::kOk) return;
    Error error = Error::kOk;
    switch (s.Connect(Loopback(), listener_.LocalPort(), 200, error)) {
      case platform::ConnectOutcome::kConnected:
        // Kept so that the connection goes on filling the queue.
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

uint16_t FreePort() {
  TcpListener l;
  if (l.Listen(0, 1) != Error::kOk) return 0;
  return l.LocalPort();
}

}  // namespace dorvex::test
