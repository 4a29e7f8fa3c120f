/*
 * Gives the tests' peers the socket operations they need beyond TcpSocket, by reaching its native
 * handle through TestSocketAccess. The platform branch defines one set of names for both systems,
 * so that most of the code below it is shared. Accept hands a non-blocking connection over to the
 * caller's TcpSocket, and SendAll alternates between sending and waiting for room on such a
 * socket. System errors are turned into Error values right after the call that failed, before
 * another call can replace them.
 */
#include "support/test_sockets.h"

#if defined(_WIN32)
#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include "platform/socket_win32.h"
#else
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/poll_posix.h"
#include "platform/socket_posix.h"
#endif

namespace dorvex::platform {

// The handle behind a TcpSocket, which only the platform and these peers touch.
struct TestSocketAccess {
  static intptr_t Handle(const TcpSocket& s) { return s.handle_; }
  // Takes ownership of `handle`. Whatever `s` held is closed first, or that handle would leak.
  static void Adopt(TcpSocket& s, intptr_t handle) {
    s.Close();
    s.handle_ = handle;
  }
};

}  // namespace dorvex::platform

namespace dorvex::test {
namespace {

using platform::TcpSocket;
using platform::TestSocketAccess;

#if defined(_WIN32)
using Native = SOCKET;
Error LastError() { return platform::FromWinsock(::WSAGetLastError()); }
bool WouldBlock() { return ::WSAGetLastError() == WSAEWOULDBLOCK; }
void CloseNative(Native s) { ::closesocket(s); }
Error WaitWritable(Native s) {
  fd_set writable;
  FD_ZERO(&writable);
  FD_SET(s, &writable);
  // Winsock ignores the first argument, and the null time-out waits without limit.
  if (::select(0, nullptr, &writable, nullptr, nullptr) == SOCKET_ERROR) return LastError();
  return Error::kOk;
}
constexpr int kShutSend = SD_SEND;
constexpr int kSendFlags = 0;
#else
using Native = int;
Error LastError() { return platform::FromErrno(errno); }
// An interrupted call counts as one to repeat, so a signal does not end SendAll with an error.
bool WouldBlock() { return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR; }
void CloseNative(Native s) { ::close(s); }
Error WaitWritable(Native s) {
  pollfd p{s, POLLOUT, 0};
  // No time limit. An error or a hang-up also ends the wait, and the next send then reports it.
  if (platform::PollRestarting(&p, 1, -1) < 0) return LastError();
  return Error::kOk;
}
constexpr int kShutSend = SHUT_WR;
// A send to a peer that has gone then fails with EPIPE instead of raising SIGPIPE, which would by
// default end the test program.
constexpr int kSendFlags = MSG_NOSIGNAL;
#endif

Native NativeOf(const TcpSocket& s) { return static_cast<Native>(TestSocketAccess::Handle(s)); }

}  // namespace

platform::IpAddress Loopback(IpFamily family) {
  platform::IpAddress a;
  a.family = family;
  if (family == IpFamily::kV6) {
    // The bytes run in network order, so the 1 of ::1 is the last of sixteen.
    a.bytes[15] = 1;
  } else {
    a.bytes[0] = 127;
    a.bytes[3] = 1;
  }
  return a;
}

Error TcpListener::Listen(uint16_t port, int backlog, IpFamily family) {
  if (Error e = socket_.Create(family); e != Error::kOk) return e;
  const Native s = NativeOf(socket_);
#if !defined(_WIN32)
  int one = 1;
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);  // rebinding a fixed test port
#endif
  if (family == IpFamily::kV6) {
    int only = 1;  // ::1 alone, whatever the system's default for dual-stack sockets
    ::setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&only), sizeof only);
  }
  sockaddr_storage sa;
  const auto size = platform::ToSocketAddress(Loopback(family), port, sa);
  if (::bind(s, reinterpret_cast<sockaddr*>(&sa), size) != 0 || ::listen(s, backlog) != 0) {
    // Read before Close, whose own system call could replace the error.
    const Error e = LastError();
    socket_.Close();
    return e;
  }
  return Error::kOk;
}

Error TcpListener::Accept(int timeout_ms, TcpSocket& accepted_out) {
  // Closed first, so a caller can reuse one socket and tell by IsOpen alone whether somebody came,
  // as TlsFront::Start does in its loop.
  accepted_out.Close();
  if (!socket_.IsOpen()) return Error::kNoSocket;
  bool ready = false;
  if (Error e = socket_.WaitReadable(timeout_ms, ready); e != Error::kOk) return e;
  if (!ready) return Error::kOk;
  const Native s = ::accept(NativeOf(socket_), nullptr, nullptr);
#if defined(_WIN32)
  if (s == INVALID_SOCKET) {
    const int e = ::WSAGetLastError();
    // The client may have gone again between the wait and the accept: not a failure.
    return (e == WSAEWOULDBLOCK || e == WSAECONNRESET) ? Error::kOk : platform::FromWinsock(e);
  }
#else
  if (s < 0) {
    // The client may have gone again between the wait and the accept: not a failure.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) {
      return Error::kOk;
    }
    return LastError();
  }
#endif
  // Linux does not pass the listener's non-blocking mode on to an accepted socket, so it is set
  // here. Until Adopt runs nothing owns the handle, hence the explicit close on failure.
  if (Error e = platform::MakeNonBlocking(s); e != Error::kOk) {
    CloseNative(s);
    return e;
  }
  TestSocketAccess::Adopt(accepted_out, static_cast<intptr_t>(s));
  return Error::kOk;
}

Error SendAll(TcpSocket& socket, const void* data, size_t size, size_t& sent_out,
              bool& accepted_nothing_out) {
  sent_out = 0;
  accepted_nothing_out = false;
  if (!socket.IsOpen()) return Error::kNoSocket;
  const Native s = NativeOf(socket);
  const char* p = static_cast<const char*>(data);
  while (sent_out < size) {
    const size_t left = size - sent_out;
    // Winsock takes the length as an int, so one call offers at most 1 GiB; 3 GiB needs at least
    // three rounds.
    const int chunk = left > 0x40000000 ? 0x40000000 : static_cast<int>(left);
    const auto r = ::send(s, p + sent_out, chunk, kSendFlags);
    if (r > 0) {
      // A send may take only part: if it accepts 4 bytes of 10, the next round starts at offset 4
      // with 6 left.
      sent_out += static_cast<size_t>(r);
      continue;
    }
    if (r == 0) {
      accepted_nothing_out = true;
      return Error::kOk;
    }
    if (!WouldBlock()) return LastError();
    // A peer that stays connected but stops reading holds the caller here indefinitely.
    if (Error e = WaitWritable(s); e != Error::kOk) return e;
  }
  return Error::kOk;
}

// Only the sending direction ends; the socket stays open and can still receive the peer's answer.
Error ShutdownSend(TcpSocket& socket) {
  if (!socket.IsOpen()) return Error::kNoSocket;
  if (::shutdown(NativeOf(socket), kShutSend) != 0) return LastError();
  return Error::kOk;
}

Error SetResetOnClose(TcpSocket& socket) {
  if (!socket.IsOpen()) return Error::kNoSocket;
  linger l{};
  l.l_onoff = 1;
  // With lingering on and a time of zero, closing also discards data not yet sent.
  l.l_linger = 0;
  if (::setsockopt(NativeOf(socket), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&l),
                   sizeof l) != 0) {
    return LastError();
  }
  return Error::kOk;
}

}  // namespace dorvex::test
