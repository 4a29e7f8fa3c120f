// What a connected session's bytes travel through: TCP as it is, or TLS over it. The link makes
// one per connection through the start function it chose once, and calls it the same way either
// way, as hiredis swaps its context's function table for TLS instead of branching.
#pragma once
#include <memory>
#include <string_view>

#include "base/errors.h"
#include "platform/socket.h"
#include "platform/tls.h"
#include "telephony/SessionCore.h"

namespace dorvex {

// The session's clock: platform::MonotonicNow, or a test's.
using SessionClock = Millis (*)();

class Transport {
 public:
  virtual ~Transport() = default;

  // The core has been told of the connect: what the transport itself has to send goes now.
  // False when the socket failed.
  virtual bool Begin() = 0;
  // Bytes the socket received; what they carry goes to the core. False when the session has
  // ended with them (a TLS failure or close_notify), or the socket failed.
  virtual bool TakeIn(std::string_view bytes) = 0;
  // The socket has ended the stream.
  virtual void StreamEnded() = 0;
  // Sends what the socket takes now. False when the socket failed.
  virtual bool Flush() = 0;
  // Something waits for room in the socket.
  virtual bool WantsWrite() const = 0;
  // kOk, or the Error::kTls* code of why the connection ended before it was set up.
  virtual Error SetUpFailure() const = 0;
};

// Starts a transport on a socket that has just connected, for the core's bytes; both outlive it.
// Null, with `failure` set, when it cannot start.
using TransportStart = std::unique_ptr<Transport> (*)(platform::TcpSocket& socket,
                                                      SessionCore& core, SessionClock clock,
                                                      const platform::TlsPeer& peer,
                                                      Error& failure);
std::unique_ptr<Transport> StartPlainTransport(platform::TcpSocket& socket, SessionCore& core,
                                               SessionClock clock, const platform::TlsPeer& peer,
                                               Error& failure);
// Each connection gets a new handshake, and the certificate is checked again.
std::unique_ptr<Transport> StartTlsTransport(platform::TcpSocket& socket, SessionCore& core,
                                             SessionClock clock, const platform::TlsPeer& peer,
                                             Error& failure);

}  // namespace dorvex
