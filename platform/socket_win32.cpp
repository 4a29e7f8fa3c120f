// Winsock 2. The error numbers are Winsock's own, so they pass through unchanged.
#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include "platform/socket.h"

namespace dorvex::platform {
namespace {

// WSAStartup once, on first use, from whichever thread gets here first. Never undone: the
// library may be unloaded under the loader lock, where WSACleanup must not run.
bool EnsureWinsock() {
  static const bool started = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return started;
}

SOCKET AsSocket(intptr_t handle) { return static_cast<SOCKET>(handle); }
intptr_t AsHandle(SOCKET s) { return static_cast<intptr_t>(s); }
constexpr intptr_t kNoHandle = -1;  // INVALID_SOCKET as a signed word
static_assert(static_cast<intptr_t>(INVALID_SOCKET) == kNoHandle);

int LastError() { return ::WSAGetLastError(); }

timeval Millis(int timeout_ms) {
  if (timeout_ms < 0) timeout_ms = 0;
  timeval tv;
  tv.tv_sec = timeout_ms / 1000;
  tv.tv_usec = (timeout_ms % 1000) * 1000;
  return tv;
}

int NewStreamSocket(SOCKET& out) {
  if (!EnsureWinsock()) return WSASYSNOTREADY;
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return LastError();
  ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  u_long on = 1;
  if (::ioctlsocket(s, FIONBIO, &on) != 0) {
    int e = LastError();
    ::closesocket(s);
    return e;
  }
  out = s;
  return kSocketOk;
}

uint16_t PortOf(intptr_t handle) {
  if (handle == kNoHandle) return 0;
  sockaddr_in sa{};
  int len = sizeof sa;
  if (::getsockname(AsSocket(handle), reinterpret_cast<sockaddr*>(&sa), &len) != 0) return 0;
  return ntohs(sa.sin_port);
}

}  // namespace

int ResolveIpv4(const std::string& host, uint32_t& address_out) {
  if (!EnsureWinsock()) return WSASYSNOTREADY;
  in_addr a{};
  if (::inet_pton(AF_INET, host.c_str(), &a) == 1) {
    address_out = a.s_addr;
    return kSocketOk;
  }
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  int r = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (r != 0 || found == nullptr) {
    if (found) ::freeaddrinfo(found);
    return r != 0 ? r : kSocketHostNotFound;
  }
  address_out = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr.s_addr;
  ::freeaddrinfo(found);
  return kSocketOk;
}

TcpSocket::~TcpSocket() { Close(); }

TcpSocket::TcpSocket(TcpSocket&& other) noexcept
    : handle_(other.handle_), send_shut_down_(other.send_shut_down_) {
  other.handle_ = kNoHandle;
}

TcpSocket& TcpSocket::operator=(TcpSocket&& other) noexcept {
  if (this != &other) {
    Close();
    handle_ = other.handle_;
    send_shut_down_ = other.send_shut_down_;
    other.handle_ = kNoHandle;
  }
  return *this;
}

bool TcpSocket::IsOpen() const { return handle_ != kNoHandle; }

int TcpSocket::Create() {
  Close();
  SOCKET s = INVALID_SOCKET;
  if (int e = NewStreamSocket(s)) return e;
  handle_ = AsHandle(s);
  return kSocketOk;
}

int TcpSocket::SetReceiveBuffer(int bytes) {
  if (!IsOpen()) return kSocketNotASocket;
  if (::setsockopt(AsSocket(handle_), SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&bytes),
                   sizeof bytes) != 0) {
    return LastError();
  }
  return kSocketOk;
}

ConnectOutcome TcpSocket::Connect(uint32_t address, uint16_t port, int timeout_ms, int& error_out) {
  error_out = kSocketOk;
  if (!IsOpen()) {
    error_out = kSocketNotASocket;
    return ConnectOutcome::kFailed;
  }
  SOCKET s = AsSocket(handle_);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = address;
  if (::connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
    return ConnectOutcome::kConnected;
  }
  int e = LastError();
  if (e != WSAEWOULDBLOCK) {
    error_out = e;
    return ConnectOutcome::kFailed;
  }
  // Winsock reports a finished connect as writable, a failed one in the exception set.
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
  if (r == 0) return ConnectOutcome::kTimedOut;
  int so_error = 0;
  int len = sizeof so_error;
  if (::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&so_error), &len) != 0) {
    error_out = LastError();
    return ConnectOutcome::kFailed;
  }
  if (so_error != 0 || FD_ISSET(s, &failed)) {
    error_out = so_error != 0 ? so_error : WSAECONNREFUSED;
    return ConnectOutcome::kFailed;
  }
  return ConnectOutcome::kConnected;
}

int TcpSocket::SendAll(const void* data, size_t size, size_t& sent_out,
                       bool& accepted_nothing_out) {
  sent_out = 0;
  accepted_nothing_out = false;
  if (!IsOpen()) return kSocketNotASocket;
  SOCKET s = AsSocket(handle_);
  const char* p = static_cast<const char*>(data);
  while (sent_out < size) {
    size_t left = size - sent_out;
    int chunk = left > 0x40000000 ? 0x40000000 : static_cast<int>(left);
    int r = ::send(s, p + sent_out, chunk, 0);
    if (r > 0) {
      sent_out += static_cast<size_t>(r);
      continue;
    }
    if (r == 0) {
      accepted_nothing_out = true;
      return kSocketOk;
    }
    int e = LastError();
    if (e != WSAEWOULDBLOCK) return e;
    fd_set writable;
    FD_ZERO(&writable);
    FD_SET(s, &writable);
    if (::select(0, nullptr, &writable, nullptr, nullptr) == SOCKET_ERROR) return LastError();
  }
  return kSocketOk;
}

int TcpSocket::SendSome(const void* data, size_t size, size_t& sent_out) {
  sent_out = 0;
  if (!IsOpen()) return kSocketNotASocket;
  int chunk = size > 0x40000000 ? 0x40000000 : static_cast<int>(size);
  int r = ::send(AsSocket(handle_), static_cast<const char*>(data), chunk, 0);
  if (r == SOCKET_ERROR) return LastError();
  sent_out = static_cast<size_t>(r);
  return kSocketOk;
}

int TcpSocket::WaitReadable(int timeout_ms, bool& ready_out) {
  ready_out = false;
  if (!IsOpen()) return kSocketNotASocket;
  SOCKET s = AsSocket(handle_);
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(s, &readable);
  timeval tv = Millis(timeout_ms);
  int r = ::select(0, &readable, nullptr, nullptr, &tv);
  if (r == SOCKET_ERROR) return LastError();
  ready_out = r > 0;
  return kSocketOk;
}

int TcpSocket::Receive(void* buffer, size_t capacity, size_t& received_out) {
  received_out = 0;
  if (!IsOpen()) return kSocketNotASocket;
  int chunk = capacity > 0x40000000 ? 0x40000000 : static_cast<int>(capacity);
  int r = ::recv(AsSocket(handle_), static_cast<char*>(buffer), chunk, 0);
  if (r == SOCKET_ERROR) return LastError();
  received_out = static_cast<size_t>(r);
  return kSocketOk;
}

int TcpSocket::ShutdownSend() {
  if (!IsOpen()) return kSocketNotASocket;
  send_shut_down_ = true;
  if (::shutdown(AsSocket(handle_), SD_SEND) != 0) return LastError();
  return kSocketOk;
}

int TcpSocket::SetResetOnClose() {
  if (!IsOpen()) return kSocketNotASocket;
  linger l{};
  l.l_onoff = 1;
  l.l_linger = 0;
  if (::setsockopt(AsSocket(handle_), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&l),
                   sizeof l) != 0) {
    return LastError();
  }
  return kSocketOk;
}

void TcpSocket::Close() {
  if (IsOpen()) ::closesocket(AsSocket(handle_));
  handle_ = kNoHandle;
  send_shut_down_ = false;
}

uint16_t TcpSocket::LocalPort() const { return PortOf(handle_); }

TcpListener::~TcpListener() { Close(); }

int TcpListener::Listen(uint16_t port, int backlog) {
  Close();
  SOCKET s = INVALID_SOCKET;
  if (int e = NewStreamSocket(s)) return e;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(s, backlog) != 0) {
    int e = LastError();
    ::closesocket(s);
    return e;
  }
  handle_ = AsHandle(s);
  return kSocketOk;
}

uint16_t TcpListener::LocalPort() const { return PortOf(handle_); }

bool TcpListener::IsOpen() const { return handle_ != kNoHandle; }

int TcpListener::Accept(int timeout_ms, TcpSocket& accepted_out) {
  accepted_out.Close();
  if (!IsOpen()) return kSocketNotASocket;
  SOCKET ls = AsSocket(handle_);
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(ls, &readable);
  timeval tv = Millis(timeout_ms);
  int r = ::select(0, &readable, nullptr, nullptr, &tv);
  if (r == SOCKET_ERROR) return LastError();
  if (r == 0) return kSocketOk;
  SOCKET s = ::accept(ls, nullptr, nullptr);
  if (s == INVALID_SOCKET) {
    int e = LastError();
    // The client may have gone again between the wait and the accept: not a failure.
    return (e == WSAEWOULDBLOCK || e == WSAECONNRESET) ? kSocketOk : e;
  }
  ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  u_long on = 1;
  if (::ioctlsocket(s, FIONBIO, &on) != 0) {
    int e = LastError();
    ::closesocket(s);
    return e;
  }
  accepted_out.handle_ = AsHandle(s);
  return kSocketOk;
}

void TcpListener::Close() {
  if (IsOpen()) ::closesocket(AsSocket(handle_));
  handle_ = kNoHandle;
}

}  // namespace dorvex::platform
