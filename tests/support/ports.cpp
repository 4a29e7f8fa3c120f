/*
 * Makes ports that hang or refuse, using real loopback listeners.
 */
#include "support/ports.h"

namespace dorvex::test {
namespace {

uint32_t LoopbackAddress() {
  uint32_t a = 0;
  platform::ResolveIpv4("127.0.0.1", a);
  return a;
}

}  // namespace

// Fills its own queue with up to 32 connects, keeping them open in `fillers_`; the first to time
// out sets `ready_`.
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

// Returns 0 on failure; nothing reserves the port afterwards.
uint16_t FreePort() {
  platform::TcpListener l;
  if (l.Listen(0, 1) != 0) return 0;
  return l.LocalPort();
}

}  // namespace dorvex::test
