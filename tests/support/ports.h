// Ports on 127.0.0.1 where no exchange answers: one where a connect hangs, one where it is
// refused.
#pragma once
#include <cstdint>
#include <vector>

#include "platform/socket.h"
#include "support/test_sockets.h"

namespace dorvex::test {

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
  TcpListener listener_;
  std::vector<platform::TcpSocket> fillers_;
  bool ready_ = false;
};

// A port on 127.0.0.1 where nothing listens (taken from the system, then given back).
uint16_t FreePort();

}  // namespace dorvex::test
