// BSD sockets. errno values are mapped to the Winsock numbers the rest of the code speaks.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "platform/poll_posix.h"
#include "platform/socket.h"

namespace dorvex::platform {
namespace {

#if defined(MSG_NOSIGNAL)
constexpr int kSendFlags = MSG_NOSIGNAL;  // a write to a dead peer must not raise SIGPIPE
#else
constexpr int kSendFlags = 0;  // SO_NOSIGPIPE is set on the socket instead
#endif

// Turns an errno value into the Winsock number that callers compare against. Errno values with one
// meaning here share a number: ENOTSOCK and EBADF both give 10038.
int MapErrno(int e) {
  switch (e) {
    case 0:
      return kSocketOk;
    case EINTR:
      return kSocketInterrupted;
    case EACCES:
    case EPERM:
      return kSocketAccessDenied;
    case EINVAL:
      return kSocketInvalidArgument;
    case EMFILE:
    case ENFILE:
      return kSocketTooManyOpen;
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    // A separate label only where the platform gives the two names different values; where they
    // are equal, a second case would be a duplicate and would not compile.
    case EWOULDBLOCK:
#endif
    // A connect under way counts as "would block", which is also how Winsock answers a
    // non-blocking connect.
    case EINPROGRESS:
    case EALREADY:
      return kSocketWouldBlock;
    case ENOTSOCK:
    case EBADF:
      return kSocketNotASocket;
    case EMSGSIZE:
      return kSocketMessageTooLong;
    case EAFNOSUPPORT:
      return kSocketAddressFamily;
    case EADDRINUSE:
      return kSocketAddressInUse;
    case EADDRNOTAVAIL:
      return kSocketAddressNotAvailable;
    case ENETDOWN:
      return kSocketNetworkDown;
    case ENETUNREACH:
      return kSocketNetworkUnreachable;
    case ENETRESET:
      return kSocketNetworkReset;
    case ECONNABORTED:
      return kSocketAborted;
    case ECONNRESET:
      return kSocketReset;
    case ENOBUFS:
    case ENOMEM:
      return kSocketNoBuffers;
    case EISCONN:
      return kSocketIsConnected;
    case ENOTCONN:
      return kSocketNotConnected;
    case ESHUTDOWN:
      return kSocketShutDown;
    case ETIMEDOUT:
      return kSocketTimedOut;
    case ECONNREFUSED:
      return kSocketRefused;
    case EHOSTDOWN:
      return kSocketHostDown;
    case EHOSTUNREACH:
      return kSocketHostUnreachable;
    default:
      return e;  // no Winsock counterpart: keep the system's number
  }
}

// Reads errno, so it must run straight after the failing call. A close() or other system call in
// between could overwrite the number.
int LastError() { return MapErrno(errno); }

// poll() on one descriptor; timeout_ms < 0 waits without bound.
int PollOne(int fd, short events, int timeout_ms, short& revents_out) {
  // poll reports POLLERR, POLLHUP and POLLNVAL even when they were not asked for, so a non-zero
  // result does not prove that the requested event came. A wait that ran out gives 0 in
  // `revents_out` and still returns success.
  pollfd p{fd, events, 0};
  const int r = PollRestarting(&p, 1, timeout_ms);
  if (r < 0) return LastError();
  revents_out = r > 0 ? p.revents : 0;
  return kSocketOk;
}

// Adds O_NONBLOCK to the flags the descriptor already has. Both new sockets and accepted ones pass
// through here; without it, recv and send could block the calling thread.
int MakeNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL, 0);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return LastError();
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
#if defined(SO_NOSIGPIPE)
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#endif
  return kSocketOk;
}

int NewStreamSocket(int& fd_out) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return LastError();
  // The error is already held in `e` when the descriptor is closed, so close() cannot change what
  // the caller sees. `fd_out` is written only on success.
  if (int e = MakeNonBlocking(fd)) {
    ::close(fd);
    return e;
  }
  fd_out = fd;
  return kSocketOk;
}

// Asks the system for the bound address, which is how a port chosen by the system (bind to port 0)
// becomes known. The port arrives in network order, hence ntohs.
uint16_t PortOf(intptr_t handle) {
  if (handle < 0) return 0;
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (::getsockname(static_cast<int>(handle), reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    return 0;
  }
  return ntohs(sa.sin_port);
}

// Linux caps SO_RCVBUF at net.core.rmem_max, and a set value turns off the kernel's own
// sizing, which may grow further. Below that cap the request would only make things worse.
long SystemReceiveBufferCap() {
#if defined(__linux__)
  // -1 stands for "cap unknown", also when the file cannot be opened or parsed; SetReceiveBuffer
  // then goes ahead with the request.
  long cap = -1;
  if (FILE* f = std::fopen("/proc/sys/net/core/rmem_max", "r")) {
    if (std::fscanf(f, "%ld", &cap) != 1) cap = -1;
    std::fclose(f);
  }
  return cap;
#else
  return -1;
#endif
}

// True once the socket has a peer: a connect in progress or failed has none.
bool HasPeer(int fd) {
  sockaddr_in peer{};
  socklen_t len = sizeof peer;
  return ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0;
}

// Where a started connect stands after at most `timeout_ms` (0: now).
ConnectOutcome ConnectStanding(int fd, int timeout_ms, int& error_out) {
  // The tests build on each other: first whether poll saw anything, then the pending socket error,
  // and last whether a peer exists. Writability alone does not mean success, because a failed
  // connect also wakes the poll.
  short revents = 0;
  if (int e = PollOne(fd, POLLOUT, timeout_ms, revents)) {
    error_out = e;
    return ConnectOutcome::kFailed;
  }
  // Not writable is still connecting, or up with a full send buffer.
  if (revents == 0) return HasPeer(fd) ? ConnectOutcome::kConnected : ConnectOutcome::kTimedOut;
  // Reading SO_ERROR also clears it, so a second check would find 0. Connect and CheckConnect
  // therefore keep the number in `connect_error_`.
  int so_error = 0;
  socklen_t len = sizeof so_error;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len) != 0) {
    error_out = LastError();
    return ConnectOutcome::kFailed;
  }
  if (so_error != 0) {
    error_out = MapErrno(so_error);
    return ConnectOutcome::kFailed;
  }
  // A hang-up without an error left: whoever read SO_ERROR first took the number.
  if ((revents & (POLLERR | POLLHUP)) != 0 && !HasPeer(fd)) {
    error_out = kSocketNotConnected;
    return ConnectOutcome::kFailed;
  }
  return ConnectOutcome::kConnected;
}

}  // namespace

// Like poll(), but a signal does not end the wait early or stretch it: after EINTR only the time
// left until the deadline is waited. On failure errno is left as poll set it, for the caller to
// read.
int PollRestarting(pollfd* fds, nfds_t count, int timeout_ms) {
  using Clock = std::chrono::steady_clock;
  // The deadline matters only for positive time-outs. A negative value goes to poll unchanged and
  // waits without bound, and 0 stays 0.
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
  for (;;) {
    int wait = timeout_ms;
    if (timeout_ms > 0) {
      // Rounded up, so that the last fraction of a millisecond is still waited for. With a
      // time-out of 1000 ms and a signal after 300.4 ms, 699.6 ms remain and poll gets 700.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      wait = left > 0 ? static_cast<int>(left) : 0;
    }
    const int r = ::poll(fds, count, wait);
    if (r >= 0 || errno != EINTR) return r;
  }
}

bool ParseIpv4(const std::string& host, uint32_t& address_out) {
  in_addr a{};
  // inet_pton takes only the full four-part form, so a short form such as "127.1" is refused here
  // and ResolveIpv4 passes it to the resolver. On refusal `address_out` keeps its old value.
  if (::inet_pton(AF_INET, host.c_str(), &a) != 1) return false;
  address_out = a.s_addr;
  return true;
}

int ResolveIpv4(const std::string& host, uint32_t& address_out) {
  if (ParseIpv4(host, address_out)) return kSocketOk;
  addrinfo hints{};
  // Restricting the family to IPv4 is what makes the cast to sockaddr_in below valid.
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  int r = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (r != 0 || found == nullptr) {
    if (found) ::freeaddrinfo(found);
    // Only a temporary resolver failure keeps its own number, 11002; the other failures become
    // 11001.
    return r == EAI_AGAIN ? kSocketTryAgain : kSocketHostNotFound;
  }
  address_out = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr.s_addr;
  ::freeaddrinfo(found);
  return kSocketOk;
}

TcpSocket::~TcpSocket() { Close(); }

TcpSocket::TcpSocket(TcpSocket&& other) noexcept
    : handle_(other.handle_),
      send_shut_down_(other.send_shut_down_),
      connect_error_(other.connect_error_) {
  // The source must give up the descriptor, or both destructors would close the same number, which
  // may by then belong to something else.
  other.handle_ = -1;
}

TcpSocket& TcpSocket::operator=(TcpSocket&& other) noexcept {
  // Without this test a self-move would close the socket and then lose the handle.
  if (this != &other) {
    Close();
    handle_ = other.handle_;
    send_shut_down_ = other.send_shut_down_;
    connect_error_ = other.connect_error_;
    other.handle_ = -1;
  }
  return *this;
}

bool TcpSocket::IsOpen() const { return handle_ >= 0; }

int TcpSocket::Create() {
  // Closing first also clears the shutdown flag and the stored connect error, so the new socket
  // inherits nothing. If creation fails, the object stays closed.
  Close();
  int fd = -1;
  if (int e = NewStreamSocket(fd)) return e;
  handle_ = fd;
  return kSocketOk;
}

int TcpSocket::SetReceiveBuffer(int bytes) {
  if (handle_ < 0) return kSocketNotASocket;
  long cap = SystemReceiveBufferCap();
  // With a cap of 200000 a request for 1000000 is skipped and reported as success; a request for
  // 100000 is set. An unknown cap (-1) does not hold the request back.
  if (cap >= 0 && cap < bytes) return kSocketOk;
  if (::setsockopt(static_cast<int>(handle_), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) != 0) {
    return LastError();
  }
  return kSocketOk;
}

ConnectOutcome TcpSocket::Connect(uint32_t address, uint16_t port, int timeout_ms, int& error_out) {
  error_out = kSocketOk;
  if (handle_ < 0) {
    error_out = kSocketNotASocket;
    return ConnectOutcome::kFailed;
  }
  // A new attempt forgets the failure of an earlier one, which CheckConnect would otherwise go on
  // reporting.
  connect_error_ = kSocketOk;
  const int fd = static_cast<int>(handle_);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = address;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
    return ConnectOutcome::kConnected;
  }
  // An interrupted connect goes on in the background just like one in progress, so both are waited
  // for and connect is not called again.
  if (errno != EINPROGRESS && errno != EINTR) {
    error_out = connect_error_ = LastError();
    return ConnectOutcome::kFailed;
  }
  // A negative time-out is turned into 0 here because PollOne would take it as a wait without end.
  const ConnectOutcome r = ConnectStanding(fd, timeout_ms <= 0 ? 0 : timeout_ms, error_out);
  if (r == ConnectOutcome::kFailed) connect_error_ = error_out;
  return r;
}

ConnectOutcome TcpSocket::CheckConnect(int& error_out) {
  error_out = kSocketOk;
  if (handle_ < 0) {
    error_out = kSocketNotASocket;
    return ConnectOutcome::kFailed;
  }
  // A failure seen once is final until the next Connect, Create or Close. The system is not asked
  // again, since SO_ERROR has already been cleared.
  if (connect_error_ != kSocketOk) {
    error_out = connect_error_;
    return ConnectOutcome::kFailed;
  }
  const ConnectOutcome r = ConnectStanding(static_cast<int>(handle_), 0, error_out);
  if (r == ConnectOutcome::kFailed) connect_error_ = error_out;
  return r;
}

int TcpSocket::SendAll(const void* data, size_t size, size_t& sent_out,
                       bool& accepted_nothing_out) {
  sent_out = 0;
  accepted_nothing_out = false;
  if (handle_ < 0) return kSocketNotASocket;
  const int fd = static_cast<int>(handle_);
  const char* p = static_cast<const char*>(data);
  // Each turn sends what is left. If 4096 of 10000 bytes are accepted, the next send starts at
  // offset 4096 with 5904 bytes. A size of 0 skips the loop and succeeds.
  while (sent_out < size) {
    ssize_t r = ::send(fd, p + sent_out, size - sent_out, kSendFlags);
    if (r > 0) {
      sent_out += static_cast<size_t>(r);
      continue;
    }
    if (r == 0) {
      accepted_nothing_out = true;
      return kSocketOk;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      short revents = 0;
      // Waits without bound for room. An error or hang-up ends the poll too, and the send that
      // follows then returns the real error number.
      if (int e = PollOne(fd, POLLOUT, -1, revents)) return e;
      continue;
    }
    // EPIPE: after our own shutdown Winsock says "shut down"; after the peer's reset, "reset".
    if (errno == EPIPE) return send_shut_down_ ? kSocketShutDown : kSocketReset;
    return LastError();
  }
  return kSocketOk;
}

int TcpSocket::SendSome(const void* data, size_t size, size_t& sent_out) {
  sent_out = 0;
  if (handle_ < 0) return kSocketNotASocket;
  for (;;) {
    ssize_t r = ::send(static_cast<int>(handle_), data, size, kSendFlags);
    // The count may be smaller than `size`; the caller has to offer the rest again.
    if (r >= 0) {
      sent_out = static_cast<size_t>(r);
      return kSocketOk;
    }
    if (errno == EINTR) continue;
    if (errno == EPIPE) return send_shut_down_ ? kSocketShutDown : kSocketReset;
    // A full send buffer (EAGAIN) leaves through here and becomes kSocketWouldBlock.
    return LastError();
  }
}

int TcpSocket::WaitReadable(int timeout_ms, bool& ready_out) {
  ready_out = false;
  if (handle_ < 0) return kSocketNotASocket;
  short revents = 0;
  if (int e =
          PollOne(static_cast<int>(handle_), POLLIN, timeout_ms <= 0 ? 0 : timeout_ms, revents)) {
    return e;
  }
  // Any event counts, including a hang-up or an error: the next Receive returns at once and tells
  // which it was.
  ready_out = revents != 0;
  return kSocketOk;
}

int TcpSocket::Receive(void* buffer, size_t capacity, size_t& received_out) {
  received_out = 0;
  if (handle_ < 0) return kSocketNotASocket;
  for (;;) {
    ssize_t r = ::recv(static_cast<int>(handle_), buffer, capacity, 0);
    // Zero bytes mean the end of the stream only if `capacity` is above 0, because a receive into
    // an empty buffer also returns 0.
    if (r >= 0) {
      received_out = static_cast<size_t>(r);
      return kSocketOk;
    }
    if (errno != EINTR) return LastError();
  }
}

int TcpSocket::ShutdownSend() {
  if (handle_ < 0) return kSocketNotASocket;
  // SendAll and SendSome read this flag to tell an EPIPE caused by our own shutdown (10058) from
  // one caused by the peer (10054).
  send_shut_down_ = true;
  if (::shutdown(static_cast<int>(handle_), SHUT_WR) != 0) return LastError();
  return kSocketOk;
}

int TcpSocket::SetResetOnClose() {
  if (handle_ < 0) return kSocketNotASocket;
  linger l{};
  // Lingering switched on with a time of 0 makes close() drop unsent data and send a reset.
  // Nothing happens on the wire until Close.
  l.l_onoff = 1;
  l.l_linger = 0;
  if (::setsockopt(static_cast<int>(handle_), SOL_SOCKET, SO_LINGER, &l, sizeof l) != 0) {
    return LastError();
  }
  return kSocketOk;
}

void TcpSocket::Close() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
  // Back to the state of a fresh object, so a second Close does nothing and Create can follow.
  handle_ = -1;
  send_shut_down_ = false;
  connect_error_ = kSocketOk;
}

uint16_t TcpSocket::LocalPort() const { return PortOf(handle_); }

TcpListener::~TcpListener() { Close(); }

int TcpListener::Listen(uint16_t port, int backlog) {
  Close();
  int fd = -1;
  if (int e = NewStreamSocket(fd)) return e;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);  // rebinding a fixed test port
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Loopback only, so other machines cannot connect. With port 0 the system picks one at bind, and
  // LocalPort reads it back.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, backlog) != 0) {
    int e = LastError();
    ::close(fd);
    return e;
  }
  handle_ = fd;
  return kSocketOk;
}

uint16_t TcpListener::LocalPort() const { return PortOf(handle_); }

bool TcpListener::IsOpen() const { return handle_ >= 0; }

int TcpListener::Accept(int timeout_ms, TcpSocket& accepted_out) {
  // Closed up front, because a closed `accepted_out` together with a return of 0 is how the caller
  // recognises a wait that ran out.
  accepted_out.Close();
  if (handle_ < 0) return kSocketNotASocket;
  const int fd = static_cast<int>(handle_);
  short revents = 0;
  if (int e = PollOne(fd, POLLIN, timeout_ms <= 0 ? 0 : timeout_ms, revents)) return e;
  if (revents == 0) return kSocketOk;
  int s = ::accept(fd, nullptr, nullptr);
  if (s < 0) {
    // The client may have gone again between the poll and the accept: not a failure.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) {
      return kSocketOk;
    }
    return LastError();
  }
  // Whether an accepted socket takes over the listener's non-blocking mode differs between
  // systems, so it is set again here.
  if (int e = MakeNonBlocking(s)) {
    ::close(s);
    return e;
  }
  // Only a fully prepared descriptor is handed over. From here on `accepted_out` owns it and
  // closes it.
  accepted_out.handle_ = s;
  return kSocketOk;
}

void TcpListener::Close() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
  handle_ = -1;
}

// No notices here: a non-waiting receive is cheap.
void TcpSocket::WatchArrivals() {}
// Always true, so a poller goes on to Receive each time and gets kSocketWouldBlock when nothing is
// there.
bool TcpSocket::MayHaveArrived() const { return true; }

}  // namespace dorvex::platform
