// TCP over IPv4, the few operations the manager connection and the test peers need.
// Winsock on Windows, BSD sockets elsewhere. Every socket is non-blocking from creation on;
// the waits are explicit (a bounded connect, wait-readable with a time-out) so no call can hang
// the host's thread by accident. No call throws: failures come back as Winsock-style error
// numbers on every platform (the POSIX build maps errno to them), 0 meaning success.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace dorvex::platform {

// Winsock error numbers, used as the one error vocabulary on every platform.
enum SocketErrorCode : int {
  kSocketOk = 0,
  kSocketInterrupted = 10004,
  kSocketAccessDenied = 10013,
  kSocketInvalidArgument = 10022,
  kSocketTooManyOpen = 10024,
  kSocketWouldBlock = 10035,
  kSocketNotASocket = 10038,
  kSocketMessageTooLong = 10040,
  kSocketAddressFamily = 10047,
  kSocketAddressInUse = 10048,
  kSocketAddressNotAvailable = 10049,
  kSocketNetworkDown = 10050,
  kSocketNetworkUnreachable = 10051,
  kSocketNetworkReset = 10052,
  kSocketAborted = 10053,
  kSocketReset = 10054,
  kSocketNoBuffers = 10055,
  kSocketIsConnected = 10056,
  kSocketNotConnected = 10057,
  kSocketShutDown = 10058,
  kSocketTimedOut = 10060,
  kSocketRefused = 10061,
  kSocketHostDown = 10064,
  kSocketHostUnreachable = 10065,
  kSocketHostNotFound = 11001,
  kSocketTryAgain = 11002,
};

// Looks up an IPv4 address, in network byte order. A dotted address is taken as it is; any
// other name goes to the system resolver (IPv4 only, first address). Blocks for as long as the
// resolver takes. Returns 0 or an error number (a failed look-up gives 11001).
int ResolveIpv4(const std::string& host, uint32_t& address_out);
// True for a dotted IPv4 address, which it converts without asking any resolver.
bool ParseIpv4(const std::string& host, uint32_t& address_out);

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

  // Creates a fresh non-blocking IPv4 stream socket (closing any previous one).
  int Create();
  // Asks for a receive buffer of at least `bytes` (before Connect, so the window can scale).
  // Where the system would cap the request below its own automatic sizing, it is left alone.
  int SetReceiveBuffer(int bytes);
  // Starts a connect to `address` (network order) and `port` and waits at most `timeout_ms`
  // (<= 0: only checks once) for it to finish. On kFailed, `error_out` holds the number.
  // The socket is left open in every case; the caller closes it after a failure.
  ConnectOutcome Connect(uint32_t address, uint16_t port, int timeout_ms, int& error_out);
  // The state of the connect Connect started, without waiting: kConnected once it is up,
  // kTimedOut while it is still in progress, kFailed with `error_out` when it failed (the same
  // number on every later call, even though the system tells a failure only once).
  ConnectOutcome CheckConnect(int& error_out);

  // Hands every byte to the system, waiting for room as long as needed. `sent_out` counts the
  // bytes accepted before a failure. A send that the system reports as accepting nothing sets
  // `accepted_nothing_out` (a close by the peer) and returns 0.
  int SendAll(const void* data, size_t size, size_t& sent_out, bool& accepted_nothing_out);

  // One send without waiting: `sent_out` bytes were accepted (0 with kSocketWouldBlock when the
  // system has no room now).
  int SendSome(const void* data, size_t size, size_t& sent_out);

  // Waits at most `timeout_ms` (<= 0: does not wait) until the socket has something to
  // deliver: bytes, the end of the stream or a failure. `ready_out` tells which.
  int WaitReadable(int timeout_ms, bool& ready_out);

  // Takes what the socket holds without waiting. Returns 0 with `received_out` > 0 for bytes,
  // 0 with 0 bytes for the end of the stream, kSocketWouldBlock when nothing is there yet, or
  // another error number.
  int Receive(void* buffer, size_t capacity, size_t& received_out);

  // Closes the sending side (the peer reads the end of the stream).
  int ShutdownSend();
  // Makes the next Close send a reset instead of an orderly close (SO_LINGER 0).
  int SetResetOnClose();
  // Releases the socket. Safe to call on a socket that is not open.
  void Close();

  // The local port of a connected or bound socket, 0 if unknown.
  uint16_t LocalPort() const;

  // Arrival notices, so that a poller can skip the system call when nothing has come (under
  // Wine every socket call is a server round trip). On Windows the system posts a notice to a
  // message-only window of the calling thread, which that thread's message loop dispatches;
  // elsewhere there are none and MayHaveArrived stays true.
  void WatchArrivals();
  // False only while arrivals are watched and no notice has come since the last Receive.
  bool MayHaveArrived() const;

 private:
  friend class TcpListener;
  friend class NoticeWindow;
  friend int WaitSocketOrSignal(const TcpSocket*, bool, class WakeSignal&, int, bool&, bool&,
                                bool&);
  intptr_t handle_ = -1;
  bool send_shut_down_ = false;  // own shutdown: later send failures mean 10058, not 10054
  bool watched_ = false;
  int connect_error_ = 0;  // the failure a connect check has seen
};

// A listening socket on 127.0.0.1, for tests and tools.
class TcpListener {
 public:
  TcpListener() = default;
  ~TcpListener();
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;

  // Binds 127.0.0.1:`port` (0: a port the system chooses) and listens with `backlog`.
  int Listen(uint16_t port, int backlog);
  uint16_t LocalPort() const;
  bool IsOpen() const;
  // Waits at most `timeout_ms` for a connection. Returns 0 with `accepted_out` open, 0 with
  // `accepted_out` closed when the wait ran out, or an error number.
  int Accept(int timeout_ms, TcpSocket& accepted_out);
  void Close();

 private:
  intptr_t handle_ = -1;
};

}  // namespace dorvex::platform
