// Winsock 2. Its error numbers are mapped to the codes the rest of the code speaks.
#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <cstring>

#include "platform/socket.h"
#include "platform/socket_win32.h"

namespace dorvex::platform {
namespace {

// SOCKET is unsigned while the shared header stores a signed word, so conversions go through these
// two helpers.
SOCKET AsSocket(intptr_t handle) { return static_cast<SOCKET>(handle); }
intptr_t AsHandle(SOCKET s) { return static_cast<intptr_t>(s); }
constexpr intptr_t kNoHandle = -1;  // INVALID_SOCKET as a signed word
// The header initialises `handle_` to -1 on both platforms. This proves at compile time that the
// value is Winsock's "no socket", so a default-built object counts as closed.
static_assert(static_cast<intptr_t>(INVALID_SOCKET) == kNoHandle);

Error LastError() { return FromWinsock(::WSAGetLastError()); }

// Splits milliseconds into seconds and microseconds: 2500 becomes 2 s and 500000 us. Negative
// values become 0, so a negative time-out passed to the helpers below checks once and does not
// wait forever.
timeval Millis(int timeout_ms) {
  if (timeout_ms < 0) timeout_ms = 0;
  timeval tv;
  tv.tv_sec = timeout_ms / 1000;
  tv.tv_usec = (timeout_ms % 1000) * 1000;
  return tv;
}

// Where a started connect stands after at most `timeout_ms` (<= 0: now). Winsock reports a
// finished connect as writable, a failed one in the exception set.
ConnectOutcome ConnectStanding(SOCKET s, int timeout_ms, Error& error_out) {
  fd_set writable, failed;
  FD_ZERO(&writable);
  FD_ZERO(&failed);
  FD_SET(s, &writable);
  FD_SET(s, &failed);
  timeval tv = Millis(timeout_ms);
  int r = ::select(0, nullptr, &writable, &failed, &tv);
  if (r == SOCKET_ERROR) {
    error_out = LastError();
    return ConnectOutcome::kFailed;
  }
  if (r == 0) {
    // Not writable is still connecting, or up with a full send buffer.
    sockaddr_storage peer{};
    int len = sizeof peer;
    return ::getpeername(s, reinterpret_cast<sockaddr*>(&peer), &len) == 0
               ? ConnectOutcome::kConnected
               : ConnectOutcome::kTimedOut;
  }
  int so_error = 0;
  int len = sizeof so_error;
  if (::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&so_error), &len) != 0) {
    error_out = LastError();
    return ConnectOutcome::kFailed;
  }
  if (so_error != 0 || FD_ISSET(s, &failed)) {
    error_out = so_error != 0 ? FromWinsock(so_error) : Error::kRefused;
    return ConnectOutcome::kFailed;
  }
  return ConnectOutcome::kConnected;
}

Error NewStreamSocket(IpFamily family, SOCKET& out) {
  if (!EnsureWinsock()) return Error::kNetworkFailed;
  SOCKET s = ::socket(family == IpFamily::kV6 ? AF_INET6 : AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return LastError();
  if (Error e = MakeNonBlocking(s); e != Error::kOk) {
    ::closesocket(s);
    return e;
  }
  out = s;
  return Error::kOk;
}

}  // namespace

Error FromWinsock(int error) {
  switch (error) {
    case 0:
      return Error::kOk;
    case WSAEWOULDBLOCK:
    case WSAEINPROGRESS:
    case WSAEALREADY:
      return Error::kWouldBlock;
    case WSAECONNRESET:
    case WSAECONNABORTED:
    case WSAENETRESET:
    case WSAESHUTDOWN:
      return Error::kReset;
    case WSAECONNREFUSED:
      return Error::kRefused;
    case WSAETIMEDOUT:
      return Error::kTimedOut;
    case WSAENETDOWN:
    case WSAENETUNREACH:
    case WSAEHOSTDOWN:
    case WSAEHOSTUNREACH:
    case WSAEADDRNOTAVAIL:
    case WSAEAFNOSUPPORT:
      return Error::kUnreachable;
    case WSAEADDRINUSE:
      return Error::kAddressInUse;
    case WSAENOTSOCK:
      return Error::kNoSocket;
    case WSAEINVAL:
      return Error::kInvalidArgument;
    case WSAHOST_NOT_FOUND:
    case WSANO_DATA:
      return Error::kHostNotFound;
    default:
      return Error::kNetworkFailed;
  }
}

// WSAStartup once, on first use, from whichever thread gets here first. Never undone: the
// library may be unloaded under the loader lock, where WSACleanup must not run.
bool EnsureWinsock() {
  // A function-local static is initialised once even when several threads arrive together; the
  // others wait for the result. A failed start is remembered as well and not tried again.
  static const bool started = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return started;
}

Error MakeNonBlocking(SOCKET s) {
  ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  u_long on = 1;
  if (::ioctlsocket(s, FIONBIO, &on) != 0) return LastError();
  return Error::kOk;
}

int ToSocketAddress(const IpAddress& address, uint16_t port, sockaddr_storage& out) {
  out = sockaddr_storage{};
  if (address.family == IpFamily::kV6) {
    auto& a = reinterpret_cast<sockaddr_in6&>(out);
    a.sin6_family = AF_INET6;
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
  if (handle == kNoHandle) return 0;
  sockaddr_storage sa{};
  int len = sizeof sa;
  if (::getsockname(AsSocket(handle), reinterpret_cast<sockaddr*>(&sa), &len) != 0) return 0;
  if (sa.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6&>(sa).sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in&>(sa).sin_port);
}

Error SelectReadable(SOCKET s, int timeout_ms, bool& ready_out) {
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(s, &readable);
  timeval tv = Millis(timeout_ms);
  int r = ::select(0, &readable, nullptr, nullptr, &tv);
  if (r == SOCKET_ERROR) return LastError();
  ready_out = r > 0;
  return Error::kOk;
}

bool ParseIpAddress(const std::string& host, IpAddress& address_out) {
  if (!EnsureWinsock()) return false;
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
  if (!EnsureWinsock()) return Error::kNetworkFailed;
  IpAddress literal;
  if (ParseIpAddress(host, literal)) {
    addresses_out.push_back(literal);
    return Error::kOk;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int r = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (r != 0) return r == WSATRY_AGAIN ? Error::kNetworkFailed : Error::kHostNotFound;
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
  other.handle_ = kNoHandle;
}

TcpSocket& TcpSocket::operator=(TcpSocket&& other) noexcept {
  if (this != &other) {
    Close();
    handle_ = other.handle_;
    connect_error_ = other.connect_error_;
    other.handle_ = kNoHandle;
  }
  return *this;
}

bool TcpSocket::IsOpen() const { return handle_ != kNoHandle; }

Error TcpSocket::Create(IpFamily family) {
  Close();
  SOCKET s = INVALID_SOCKET;
  if (Error e = NewStreamSocket(family, s); e != Error::kOk) return e;
  handle_ = AsHandle(s);
  return Error::kOk;
}

Error TcpSocket::SetReceiveBuffer(int bytes) {
  if (!IsOpen()) return Error::kNoSocket;
  if (::setsockopt(AsSocket(handle_), SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&bytes),
                   sizeof bytes) != 0) {
    return LastError();
  }
  return Error::kOk;
}

ConnectOutcome TcpSocket::Connect(const IpAddress& address, uint16_t port, int timeout_ms,
                                  Error& error_out) {
  error_out = Error::kOk;
  if (!IsOpen()) {
    error_out = Error::kNoSocket;
    return ConnectOutcome::kFailed;
  }
  connect_error_ = Error::kOk;
  SOCKET s = AsSocket(handle_);
  sockaddr_storage sa;
  const int size = ToSocketAddress(address, port, sa);
  if (::connect(s, reinterpret_cast<sockaddr*>(&sa), size) == 0) {
    return ConnectOutcome::kConnected;
  }
  const int e = ::WSAGetLastError();
  if (e != WSAEWOULDBLOCK) {
    error_out = connect_error_ = FromWinsock(e);
    return ConnectOutcome::kFailed;
  }
  const ConnectOutcome r = ConnectStanding(s, timeout_ms, error_out);
  if (r == ConnectOutcome::kFailed) connect_error_ = error_out;
  return r;
}

ConnectOutcome TcpSocket::CheckConnect(Error& error_out) {
  error_out = Error::kOk;
  if (!IsOpen()) {
    error_out = Error::kNoSocket;
    return ConnectOutcome::kFailed;
  }
  if (connect_error_ != Error::kOk) {
    error_out = connect_error_;
    return ConnectOutcome::kFailed;
  }
  const ConnectOutcome r = ConnectStanding(AsSocket(handle_), 0, error_out);
  if (r == ConnectOutcome::kFailed) connect_error_ = error_out;
  return r;
}

Error TcpSocket::SendSome(const void* data, size_t size, size_t& sent_out) {
  sent_out = 0;
  if (!IsOpen()) return Error::kNoSocket;
  int chunk = size > 0x40000000 ? 0x40000000 : static_cast<int>(size);
  int r = ::send(AsSocket(handle_), static_cast<const char*>(data), chunk, 0);
  if (r == SOCKET_ERROR) return LastError();
  sent_out = static_cast<size_t>(r);
  return Error::kOk;
}

Error TcpSocket::WaitReadable(int timeout_ms, bool& ready_out) {
  ready_out = false;
  if (!IsOpen()) return Error::kNoSocket;
  return SelectReadable(AsSocket(handle_), timeout_ms, ready_out);
}

Error TcpSocket::Receive(void* buffer, size_t capacity, size_t& received_out) {
  received_out = 0;
  if (!IsOpen()) return Error::kNoSocket;
  int chunk = capacity > 0x40000000 ? 0x40000000 : static_cast<int>(capacity);
  int r = ::recv(AsSocket(handle_), static_cast<char*>(buffer), chunk, 0);
  if (r == SOCKET_ERROR) return LastError();
  received_out = static_cast<size_t>(r);
  return Error::kOk;
}

void TcpSocket::Close() {
  if (IsOpen()) ::closesocket(AsSocket(handle_));
  handle_ = kNoHandle;
  connect_error_ = Error::kOk;
}

uint16_t TcpSocket::LocalPort() const { return PortOf(handle_); }

}  // namespace dorvex::platform
