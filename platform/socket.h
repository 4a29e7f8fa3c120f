// TCP over IPv4 and IPv6, the few operations the manager connection needs. Winsock on Windows,
// BSD sockets elsewhere. Every socket is non-blocking from creation on; the waits are explicit
// (a bounded connect, wait-readable with a time-out) so no call can hang the host's thread by
// accident. No call throws: failures come back as dorvex::Error codes, kOk meaning success.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/errors.h"

namespace dorvex::platform {

enum class IpFamily { kV4, kV6 };

// An IPv4 or IPv6 address, its bytes in network order (an IPv4 address uses the first four).
struct IpAddress {
  IpFamily family = IpFamily::kV4;
  std::array<uint8_t, 16> bytes{};
  size_t Size() const { return family == IpFamily::kV4 ? 4 : 16; }
  bool operator==(const IpAddress&) const = default;
};

// True for a literal address, dotted IPv4 or IPv6 (without brackets), which it converts without
// asking any resolver.
bool ParseIpAddress(const std::string& host, IpAddress& address_out);
// The addresses of `host`, in the resolver's order, IPv4 and IPv6 alike (each once). A literal
// is taken as it is. Blocks for as long as the resolver takes. kHostNotFound when the name has
// none; kLookupPending when the resolver could not answer for now.
Error ResolveAddresses(const std::string& host, std::vector<IpAddress>& addresses_out);

// The result of a bounded connect.
enum class ConnectOutcome { kConnected, kTimedOut, kFailed };

class TcpSocket {
 public:
  TcpSocket() = default;
  ~TcpSocket();  // closes the socket without shutting it down first
  TcpSocket(TcpSocket&& other) noexcept;
  TcpSocket& operator=(TcpSocket&& other) noexcept;
  TcpSocket(const TcpSocket&) = delete;
  TcpSocket& operator=(const TcpSocket&) = delete;

  bool IsOpen() const;

  // Creates a fresh non-blocking stream socket of `family` (closing any previous one).
  Error Create(IpFamily family = IpFamily::kV4);
  // Asks for a receive buffer of at least `bytes` (before Connect, so the window can scale).
  // Where the system would cap the request below its own automatic sizing, it is left alone.
  Error SetReceiveBuffer(int bytes);
  // Starts a connect to `address` (of the socket's family) and `port` and waits at most
  // `timeout_ms` (<= 0: only checks once) for it to finish. On kFailed, `error_out` says why.
  // The socket is left open in every case; the caller closes it after a failure.
  ConnectOutcome Connect(const IpAddress& address, uint16_t port, int timeout_ms, Error& error_out);
  // The state of the connect Connect started, without waiting: kConnected once it is up,
  // kTimedOut while it is still in progress, kFailed with `error_out` when it failed (the same
  // code on every later call, even though the system tells a failure only once).
  ConnectOutcome CheckConnect(Error& error_out);

  // One send without waiting: `sent_out` bytes were accepted (0 with kWouldBlock when the
  // system has no room now).
  Error SendSome(const void* data, size_t size, size_t& sent_out);

  // Waits at most `timeout_ms` (<= 0: does not wait) until the socket has something to
  // deliver: bytes, the end of the stream or a failure. `ready_out` tells which.
  Error WaitReadable(int timeout_ms, bool& ready_out);

  // Takes what the socket holds without waiting. Returns kOk with `received_out` > 0 for bytes,
  // kOk with 0 bytes for the end of the stream, kWouldBlock when nothing is there yet, or
  // another code.
  Error Receive(void* buffer, size_t capacity, size_t& received_out);

  // Releases the socket. Safe to call on a socket that is not open.
  void Close();

  // The local port of a connected or bound socket, 0 if unknown.
  uint16_t LocalPort() const;

 private:
  friend class NoticeWindow;
  friend struct TestSocketAccess;  // the test peers' listener and shutdowns (tests/support)
  friend Error WaitSocketOrSignal(const TcpSocket*, bool, class WakeSignal&, int, bool&, bool&,
                                  bool&);
  intptr_t handle_ = -1;
  Error connect_error_ = Error::kOk;  // the failure a connect check has seen
};

}  // namespace dorvex::platform
