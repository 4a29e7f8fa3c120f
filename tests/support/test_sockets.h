// What only the tests' peers do with sockets: listen on the loopback, send everything with
// waits, shut the sending side, reset on close. The shipped library needs none of it.
#pragma once
#include <cstddef>
#include <cstdint>

#include "platform/socket.h"

namespace dorvex::test {

using platform::IpFamily;

// 127.0.0.1 or ::1.
platform::IpAddress Loopback(IpFamily family = IpFamily::kV4);

// A listening socket on the loopback.
class TcpListener {
 public:
  TcpListener() = default;
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;

  // Binds 127.0.0.1 (or ::1) at `port` (0: a port the system chooses) and listens with
  // `backlog`.
  Error Listen(uint16_t port, int backlog, IpFamily family = IpFamily::kV4);
  uint16_t LocalPort() const { return socket_.LocalPort(); }
  bool IsOpen() const { return socket_.IsOpen(); }
  // Waits at most `timeout_ms` for a connection. Returns kOk with `accepted_out` open, kOk with
  // `accepted_out` closed when the wait ran out, or why it failed.
  Error Accept(int timeout_ms, platform::TcpSocket& accepted_out);
  void Close() { socket_.Close(); }

 private:
  platform::TcpSocket socket_;
};

// Hands every byte to the system, waiting for room as long as needed. `sent_out` counts the
// bytes accepted before a failure. A send that the system reports as accepting nothing sets
// `accepted_nothing_out` (a close by the peer) and returns kOk.
Error SendAll(platform::TcpSocket& socket, const void* data, size_t size, size_t& sent_out,
              bool& accepted_nothing_out);
// Closes the sending side (the peer reads the end of the stream).
Error ShutdownSend(platform::TcpSocket& socket);
// Makes the next Close send a reset instead of an orderly close (SO_LINGER 0).
Error SetResetOnClose(platform::TcpSocket& socket);

}  // namespace dorvex::test
