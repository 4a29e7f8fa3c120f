// BSD sockets. errno values are mapped to the codes the rest of the code speaks.
#include "platform/socket_posix.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "platform/poll_posix.h"
#include "platform/socket.h"

namespace dorvex::platform {
namespace {

#if defined(MSG_NOSIGNAL)
// Runs the manager connection's TCP traffic on non-blocking BSD sockets and turns each failed
// system call into an Error code. A TcpSocket is opened by Create, may ask for a bigger receive
// buffer, and then starts its connect; Connect and CheckConnect both judge progress through
// ConnectStanding, and bytes then move through SendSome, WaitReadable and Receive. Waits go
// through PollRestarting, so a signal neither ends nor lengthens them. The object's state is its
// descriptor, -1 when closed, and the remembered connect failure, which Close clears.
constexpr int kSendFlags = MSG_NOSIGNAL;  // a write to a dead peer must not raise SIGPIPE
#else
constexpr int kSendFlags = 0;  // SO_NOSIGPIPE is set on the socket instead
#endif

}  // namespace

Error FromErrno(int e) {
  switch (e) {
    case 0:
      return Error::kOk;
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    // Where both names have the same value, a second case label for it would not compile.
    case EWOULDBLOCK:
#endif
    case EINPROGRESS:
    case EALREADY:
      return Error::kWouldBlock;
    case ECONNRESET:
    case ECONNABORTED:
    case ENETRESET:
    case EPIPE:
      return Error::kReset;
    case ECONNREFUSED:
      return Error::kRefused;
    case ETIMEDOUT:
      return Error::kTimedOut;
    case ENETDOWN:
    case ENETUNREACH:
    case EHOSTDOWN:
    case EHOSTUNREACH:
    case EADDRNOTAVAIL:
    case EAFNOSUPPORT:
      return Error::kUnreachable;
    case EADDRINUSE:
      return Error::kAddressInUse;
    case ENOTSOCK:
    case EBADF:
      return Error::kNoSocket;
    case EINVAL:
      return Error::kInvalidArgument;
    default:
      return Error::kNetworkFailed;
  }
}

namespace {

// Call it straight after the failed call: a later system call may overwrite errno.
Error LastError() { return FromErrno(errno); }

// poll() on one descriptor; timeout_ms < 0 waits without bound.
Error PollOne(int fd, short events, int timeout_ms, short& revents_out) {
  pollfd p{fd, events, 0};
  const int r = PollRestarting(&p, 1, timeout_ms);
  if (r < 0) return LastError();
  // poll also reports POLLERR, POLLHUP and POLLNVAL unasked, so revents may hold more than
  // `events`; 0 means the time ran out.
  revents_out = r > 0 ? p.revents : 0;
  return Error::kOk;
}

}  // namespace

Error MakeNonBlocking(int fd) {
  // The flags are read first so that adding O_NONBLOCK keeps those already set.
  int flags = ::fcntl(fd, F_GETFL, 0);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return LastError();
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
#if defined(SO_NOSIGPIPE)
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#endif
  return Error::kOk;
}

namespace {

Error NewStreamSocket(IpFamily family, int& fd_out) {
  int fd = ::socket(family == IpFamily::kV6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return LastError();
  if (Error e = MakeNonBlocking(fd); e != Error::kOk) {
    ::close(fd);
    // The code was taken from errno before close ran, so closing cannot change what is reported.
    return e;
  }
  fd_out = fd;
  return Error::kOk;
}

}  // namespace

socklen_t ToSocketAddress(const IpAddress& address, uint16_t port, sockaddr_storage& out) {
  // Zeroing the whole storage also clears the fields not set below, such as the IPv6 flow label
  // and scope id.
  out = sockaddr_storage{};
  if (address.family == IpFamily::kV6) {
    auto& a = reinterpret_cast<sockaddr_in6&>(out);
    a.sin6_family = AF_INET6;
    // Only the port needs converting, the address bytes being in network order already: port 443
    // (0x01BB) is stored as the bytes 01 BB.
    a.sin6_port = htons(port);
    std::memcpy(&a.sin6_addr, address.bytes.data(), 16);
    return sizeof a;
  }
  auto& a = reinterpret_cast<sockaddr_in&>(out);
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  std::memcpy(&a.sin_addr, address.bytes.data(), 4);
  return sizeof a;
}

uint16_t PortOf(intptr_t handle) {
  if (handle < 0) return 0;
  sockaddr_storage sa{};
  socklen_t len = sizeof sa;
  if (::getsockname(static_cast<int>(handle), reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    return 0;
  }
  if (sa.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6&>(sa).sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in&>(sa).sin_port);
}

namespace {

// Linux caps SO_RCVBUF at net.core.rmem_max, and a set value turns off the kernel's own
// sizing, which may grow further. Below that cap the request would only make things worse.
long SystemReceiveBufferCap() {
#if defined(__linux__)
  // -1 stands for an unknown cap; SetReceiveBuffer then makes its request anyway.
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
  sockaddr_storage peer{};
  socklen_t len = sizeof peer;
  return ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0;
}

// Where a started connect stands after at most `timeout_ms` (0: now).
ConnectOutcome ConnectStanding(int fd, int timeout_ms, Error& error_out) {
  // A finished connect makes the socket writable whether it succeeded or failed, so SO_ERROR has
  // to tell the two apart.
  short revents = 0;
  if (Error e = PollOne(fd, POLLOUT, timeout_ms, revents); e != Error::kOk) {
    error_out = e;
    return ConnectOutcome::kFailed;
  }
  // Not writable is still connecting, or up with a full send buffer.
  if (revents == 0) return HasPeer(fd) ? ConnectOutcome::kConnected : ConnectOutcome::kTimedOut;
  int so_error = 0;
  socklen_t len = sizeof so_error;
  // Reading SO_ERROR also clears it, which is why the callers keep a failure in connect_error_.
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len) != 0) {
    error_out = LastError();
    return ConnectOutcome::kFailed;
  }
  if (so_error != 0) {
    error_out = FromErrno(so_error);
    return ConnectOutcome::kFailed;
  }
  // A hang-up without an error left: whoever read SO_ERROR first took the number.
  if ((revents & (POLLERR | POLLHUP)) != 0 && !HasPeer(fd)) {
    // The real cause can no longer be read, so a refusal is reported whatever it was.
    error_out = Error::kRefused;
    return ConnectOutcome::kFailed;
  }
  return ConnectOutcome::kConnected;
}

}  // namespace

int PollRestarting(pollfd* fds, nfds_t count, int timeout_ms) {
  using Clock = std::chrono::steady_clock;
  // Used only when timeout_ms is positive; 0 and negative values go to poll unchanged on each
  // round.
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
  for (;;) {
    int wait = timeout_ms;
    if (timeout_ms > 0) {
      // With 100 ms asked and a signal after 30.2 ms, 69.8 ms are left and the next wait is 70.
      // The result never exceeds timeout_ms, so it fits an int.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      wait = left > 0 ? static_cast<int>(left) : 0;
    }
    const int r = ::poll(fds, count, wait);
    // If a signal uses up the last of the time, the next round still polls once with 0 and sees a
    // descriptor that became ready meanwhile.
    if (r >= 0 || errno != EINTR) return r;
  }
}

bool ParseIpAddress(const std::string& host, IpAddress& address_out) {
  // Parsed into a local, so address_out stays untouched when the text is no literal. A short form
  // such as "10.1" fails both parses and is left to the resolver.
  IpAddress a;
  if (::inet_pton(AF_INET, host.c_str(), a.bytes.data()) != 1) {
    a.family = IpFamily::kV6;
    if (::inet_pton(AF_INET6, host.c_str(), a.bytes.data()) != 1) return false;
  }
  address_out = a;
  return true;
}

Error ResolveAddresses(const std::string& host, std::vector<IpAddress>& addresses_out) {
  addresses_out.clear();
  IpAddress literal;
  if (ParseIpAddress(host, literal)) {
    addresses_out.push_back(literal);
    return Error::kOk;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type, getaddrinfo may list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int r = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (r != 0) return r == EAI_AGAIN ? Error::kNetworkFailed : Error::kHostNotFound;
  for (const addrinfo* i = found; i != nullptr; i = i->ai_next) {
    IpAddress a;
    if (i->ai_family == AF_INET) {
      std::memcpy(a.bytes.data(), &reinterpret_cast<const sockaddr_in*>(i->ai_addr)->sin_addr, 4);
    } else if (i->ai_family == AF_INET6) {
      a.family = IpFamily::kV6;
      std::memcpy(a.bytes.data(), &reinterpret_cast<const sockaddr_in6*>(i->ai_addr)->sin6_addr,
                  16);
    } else {
      continue;
    }
    // Comparing all 16 bytes works for IPv4 too, since its last 12 stay zero. The linear search
    // keeps the resolver's order.
    if (std::find(addresses_out.begin(), addresses_out.end(), a) == addresses_out.end()) {
      addresses_out.push_back(a);
    }
  }
  ::freeaddrinfo(found);
  return addresses_out.empty() ? Error::kHostNotFound : Error::kOk;
}

TcpSocket::~TcpSocket() { Close(); }

TcpSocket::TcpSocket(TcpSocket&& other) noexcept
    : handle_(other.handle_), connect_error_(other.connect_error_) {
  // Ownership moves with the descriptor; otherwise both destructors would close it.
  other.handle_ = -1;
}

TcpSocket& TcpSocket::operator=(TcpSocket&& other) noexcept {
  if (this != &other) {
    // Close must come before the copies, because it resets both fields. The self-check above keeps
    // a socket from closing its own descriptor.
    Close();
    handle_ = other.handle_;
    connect_error_ = other.connect_error_;
    other.handle_ = -1;
  }
  return *this;
}

bool TcpSocket::IsOpen() const { return handle_ >= 0; }

Error TcpSocket::Create(IpFamily family) {
  // The old socket is gone even if the new one cannot be made; the object is then not open.
  Close();
  int fd = -1;
  if (Error e = NewStreamSocket(family, fd); e != Error::kOk) return e;
  handle_ = fd;
  return Error::kOk;
}

Error TcpSocket::SetReceiveBuffer(int bytes) {
  if (handle_ < 0) return Error::kNoSocket;
  long cap = SystemReceiveBufferCap();
  // With a cap of 200000 and a request for 1000000, nothing is set and kOk is returned, leaving
  // the kernel to size the buffer.
  if (cap >= 0 && cap < bytes) return Error::kOk;
  if (::setsockopt(static_cast<int>(handle_), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) != 0) {
    return LastError();
  }
  return Error::kOk;
}

ConnectOutcome TcpSocket::Connect(const IpAddress& address, uint16_t port, int timeout_ms,
                                  Error& error_out) {
  error_out = Error::kOk;
  if (handle_ < 0) {
    error_out = Error::kNoSocket;
    return ConnectOutcome::kFailed;
  }
  // A new attempt must not inherit the failure of an earlier one on this socket.
  connect_error_ = Error::kOk;
  const int fd = static_cast<int>(handle_);
  sockaddr_storage sa;
  const socklen_t size = ToSocketAddress(address, port, sa);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), size) == 0) {
    return ConnectOutcome::kConnected;
  }
  // After EINTR the connect goes on in the background just as after EINPROGRESS, so it is waited
  // for and not started again.
  if (errno != EINPROGRESS && errno != EINTR) {
    error_out = connect_error_ = LastError();
    return ConnectOutcome::kFailed;
  }
  // Negative time-outs become 0 here because PollOne would take them as a wait without bound.
  const ConnectOutcome r = ConnectStanding(fd, timeout_ms <= 0 ? 0 : timeout_ms, error_out);
  if (r == ConnectOutcome::kFailed) connect_error_ = error_out;
  return r;
}

ConnectOutcome TcpSocket::CheckConnect(Error& error_out) {
  error_out = Error::kOk;
  if (handle_ < 0) {
    error_out = Error::kNoSocket;
    return ConnectOutcome::kFailed;
  }
  if (connect_error_ != Error::kOk) {
    // Asking the system again could look like success, its error having been cleared by the first
    // reading.
    error_out = connect_error_;
    return ConnectOutcome::kFailed;
  }
  const ConnectOutcome r = ConnectStanding(static_cast<int>(handle_), 0, error_out);
  if (r == ConnectOutcome::kFailed) connect_error_ = error_out;
  return r;
}

Error TcpSocket::SendSome(const void* data, size_t size, size_t& sent_out) {
  sent_out = 0;
  if (handle_ < 0) return Error::kNoSocket;
  for (;;) {
    ssize_t r = ::send(static_cast<int>(handle_), data, size, kSendFlags);
    if (r >= 0) {
      // May be less than `size`; the caller has to send the rest itself.
      sent_out = static_cast<size_t>(r);
      return Error::kOk;
    }
    // An interrupted send that returns -1 has accepted nothing, so repeating it cannot send bytes
    // twice.
    if (errno != EINTR) return LastError();
  }
}

Error TcpSocket::WaitReadable(int timeout_ms, bool& ready_out) {
  ready_out = false;
  if (handle_ < 0) return Error::kNoSocket;
  short revents = 0;
  if (Error e =
          PollOne(static_cast<int>(handle_), POLLIN, timeout_ms <= 0 ? 0 : timeout_ms, revents);
      e != Error::kOk) {
    return e;
  }
  // A hang-up or an error counts as ready as well; the Receive that follows tells which it is.
  ready_out = revents != 0;
  return Error::kOk;
}

Error TcpSocket::Receive(void* buffer, size_t capacity, size_t& received_out) {
  received_out = 0;
  if (handle_ < 0) return Error::kNoSocket;
  for (;;) {
    // `capacity` must be above 0: a read into an empty buffer gives 0 bytes, which looks like the
    // end of the stream.
    ssize_t r = ::recv(static_cast<int>(handle_), buffer, capacity, 0);
    if (r >= 0) {
      received_out = static_cast<size_t>(r);
      return Error::kOk;
    }
    if (errno != EINTR) return LastError();
  }
}

void TcpSocket::Close() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
  // Makes a second Close do nothing; the system may already have given the same number to another
  // descriptor.
  handle_ = -1;
  connect_error_ = Error::kOk;
}

uint16_t TcpSocket::LocalPort() const { return PortOf(handle_); }

}  // namespace dorvex::platform
