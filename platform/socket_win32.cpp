// Winsock 2. The error numbers are Winsock's own, so they pass through unchanged.
#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <map>
#include <mutex>

#include "platform/socket.h"

namespace dorvex::platform {
namespace {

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

// SOCKET is unsigned while the shared header stores a signed word, so conversions go through these
// two helpers.
SOCKET AsSocket(intptr_t handle) { return static_cast<SOCKET>(handle); }
intptr_t AsHandle(SOCKET s) { return static_cast<intptr_t>(s); }
constexpr intptr_t kNoHandle = -1;  // INVALID_SOCKET as a signed word
// The header initialises `handle_` to -1 on both platforms. This proves at compile time that the
// value is Winsock's "no socket", so a default-built object counts as closed.
static_assert(static_cast<intptr_t>(INVALID_SOCKET) == kNoHandle);

// Winsock keeps this number per thread and a later call may replace it, so it is read before any
// clean-up such as closesocket.
int LastError() { return ::WSAGetLastError(); }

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

// Waits at most `timeout_ms` until `s` has something to deliver (or a connection to accept).
int SelectReadable(SOCKET s, int timeout_ms, bool& ready_out) {
  // select overwrites the sets and may change the time-out, so both are built anew for each call.
  // Its first argument is ignored by Winsock.
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(s, &readable);
  timeval tv = Millis(timeout_ms);
  int r = ::select(0, &readable, nullptr, nullptr, &tv);
  if (r == SOCKET_ERROR) return LastError();
  // Written only when select succeeds; callers set their flag to false beforehand.
  ready_out = r > 0;
  return kSocketOk;
}

// Where a started connect stands after at most `timeout_ms` (<= 0: now). Winsock reports a
// finished connect as writable, a failed one in the exception set.
ConnectOutcome ConnectStanding(SOCKET s, int timeout_ms, int& error_out) {
  // Both sets are needed: with the writable set alone, a refused connect would look like one still
  // in progress until the time ran out.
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
    sockaddr_in peer{};
    int len = sizeof peer;
    return ::getpeername(s, reinterpret_cast<sockaddr*>(&peer), &len) == 0
               ? ConnectOutcome::kConnected
               : ConnectOutcome::kTimedOut;
  }
  // Fetching SO_ERROR clears it, which is why Connect and CheckConnect store the failure in
  // `connect_error_`.
  int so_error = 0;
  int len = sizeof so_error;
  if (::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&so_error), &len) != 0) {
    error_out = LastError();
    return ConnectOutcome::kFailed;
  }
  if (so_error != 0 || FD_ISSET(s, &failed)) {
    // The exception set alone proves the failure. If no number is left to read, the connect is
    // reported as refused, so that kFailed does not come with an error of 0.
    error_out = so_error != 0 ? so_error : WSAECONNREFUSED;
    return ConnectOutcome::kFailed;
  }
  return ConnectOutcome::kConnected;
}

int NewStreamSocket(SOCKET& out) {
  // This Winsock number is passed on as it is, although the kSocket values in the header do not
  // list it.
  if (!EnsureWinsock()) return WSASYSNOTREADY;
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return LastError();
  ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  // Any non-zero value turns non-blocking mode on. If that fails the socket is closed again and
  // `out` stays untouched.
  u_long on = 1;
  if (::ioctlsocket(s, FIONBIO, &on) != 0) {
    int e = LastError();
    ::closesocket(s);
    return e;
  }
  out = s;
  return kSocketOk;
}

// Arrival notices: WSAAsyncSelect posts kArrival to a message-only window of the thread that
// watches the socket; the window's procedure marks the socket, Receive unmarks it. The window
// goes when the thread's last watched socket closes, so the library can unload.
constexpr UINT kArrival = WM_APP + 0x1C1;
const wchar_t kArrivalClass[] = L"DorvexSocketWindow";

// Shared by all threads and guarded by `mutex`. WatchArrivals and Unwatch keep the maps in step: a
// watched socket has an entry in both `pending` and `owner`, and the count in `windows` is the
// number of sockets that thread has registered and not yet unwatched.
struct Arrivals {
  std::mutex mutex;
  std::map<SOCKET, bool> pending;  // watched sockets: has a notice come since the last receive?
  std::map<SOCKET, DWORD> owner;   // the thread whose window gets the socket's notices
  std::map<DWORD, std::pair<HWND, int>> windows;  // per thread: the window and its sockets
};
Arrivals& TheArrivals() {
  static auto* a = new Arrivals;  // never destroyed: sockets may close during static destruction
  return *a;
}

LRESULT CALLBACK ArrivalWndProc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
  // Other messages must leave before the lock is taken. CreateWindowExW and DestroyWindow send
  // messages to this procedure while their caller already holds the mutex, and locking it twice on
  // one thread would hang.
  if (msg != kArrival) return ::DefWindowProcW(hwnd, msg, wparam, lparam);
  Arrivals& a = TheArrivals();
  std::lock_guard<std::mutex> lock(a.mutex);
  // `wparam` carries the socket. A notice still queued when its socket was closed finds no entry
  // and is dropped. Read and close notices are treated alike, since Receive tells them apart.
  auto it = a.pending.find(static_cast<SOCKET>(wparam));
  if (it != a.pending.end()) it->second = true;
  return 0;
}

// Returns the thread's window, creating it on first use, or null on failure. Window messages go to
// the thread that created the window, so each watching thread needs one of its own.
HWND ArrivalWindowOfThisThread() {  // with the lock held
  Arrivals& a = TheArrivals();
  auto it = a.windows.find(::GetCurrentThreadId());
  if (it != a.windows.end()) return it->second.first;
  // Finds the module this code lives in from the address of one of its functions, which also works
  // inside a DLL. The reference count is left alone, so the lookup does not keep the library
  // loaded.
  HMODULE module = nullptr;
  ::GetModuleHandleExW(
      GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
      reinterpret_cast<LPCWSTR>(&ArrivalWndProc), &module);
  WNDCLASSW wc{};
  // Registers the class only if this module has not done so yet; the lock held by the caller keeps
  // two threads from doing it at once.
  if (!::GetClassInfoW(module, kArrivalClass, &wc)) {
    wc.lpfnWndProc = ArrivalWndProc;
    wc.hInstance = module;
    wc.lpszClassName = kArrivalClass;
    ::RegisterClassW(&wc);
  }
  HWND hwnd = ::CreateWindowExW(0, kArrivalClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, module,
                                nullptr);
  // The count starts at 0; WatchArrivals raises it once the system has accepted the registration.
  if (hwnd) a.windows[::GetCurrentThreadId()] = {hwnd, 0};
  return hwnd;
}

// Undoes WatchArrivals for one socket. It takes the mutex itself, so the caller must not hold it.
void Unwatch(SOCKET s) {
  Arrivals& a = TheArrivals();
  std::lock_guard<std::mutex> lock(a.mutex);
  a.pending.erase(s);
  auto o = a.owner.find(s);
  if (o == a.owner.end()) return;
  // Looked up before the owner entry is erased, because `o` is invalid afterwards.
  auto w = a.windows.find(o->second);
  a.owner.erase(o);
  // With two watched sockets the first close takes the count from 2 to 1 and the window stays; the
  // second takes it to 0 and the window goes. DestroyWindow works only on the thread that created
  // the window, hence the thread test.
  if (w != a.windows.end() && --w->second.second <= 0 && w->first == ::GetCurrentThreadId()) {
    ::DestroyWindow(w->second.first);
    a.windows.erase(w);
  }
}

uint16_t PortOf(intptr_t handle) {
  if (handle == kNoHandle) return 0;
  sockaddr_in sa{};
  int len = sizeof sa;
  if (::getsockname(AsSocket(handle), reinterpret_cast<sockaddr*>(&sa), &len) != 0) return 0;
  return ntohs(sa.sin_port);
}

}  // namespace

bool ParseIpv4(const std::string& host, uint32_t& address_out) {
  // If Winsock cannot be started, even a well-formed address is refused.
  if (!EnsureWinsock()) return false;
  in_addr a{};
  if (::inet_pton(AF_INET, host.c_str(), &a) != 1) return false;
  address_out = a.s_addr;
  return true;
}

int ResolveIpv4(const std::string& host, uint32_t& address_out) {
  // Tested before ParseIpv4, whose plain false could not tell a Winsock that failed to start from
  // a name that needs the resolver.
  if (!EnsureWinsock()) return WSASYSNOTREADY;
  if (ParseIpv4(host, address_out)) return kSocketOk;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  int r = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (r != 0 || found == nullptr) {
    if (found) ::freeaddrinfo(found);
    // On Windows getaddrinfo returns Winsock error numbers itself, so no mapping is needed. The
    // second value covers a success without an address.
    return r != 0 ? r : kSocketHostNotFound;
  }
  address_out = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr.s_addr;
  ::freeaddrinfo(found);
  return kSocketOk;
}

TcpSocket::~TcpSocket() { Close(); }

TcpSocket::TcpSocket(TcpSocket&& other) noexcept
    : handle_(other.handle_),
      send_shut_down_(other.send_shut_down_),
      watched_(other.watched_),
      connect_error_(other.connect_error_) {
  other.handle_ = kNoHandle;
  other.watched_ = false;
}

TcpSocket& TcpSocket::operator=(TcpSocket&& other) noexcept {
  if (this != &other) {
    // Releases the socket held so far, including its arrival registration, before the fields are
    // overwritten.
    Close();
    handle_ = other.handle_;
    send_shut_down_ = other.send_shut_down_;
    watched_ = other.watched_;
    connect_error_ = other.connect_error_;
    other.handle_ = kNoHandle;
    other.watched_ = false;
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
  connect_error_ = kSocketOk;
  SOCKET s = AsSocket(handle_);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = address;
  if (::connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
    return ConnectOutcome::kConnected;
  }
  int e = LastError();
  // WSAEWOULDBLOCK is the normal answer of a non-blocking connect that has begun; any other number
  // is a real failure and is kept for CheckConnect.
  if (e != WSAEWOULDBLOCK) {
    error_out = connect_error_ = e;
    return ConnectOutcome::kFailed;
  }
  const ConnectOutcome r = ConnectStanding(s, timeout_ms, error_out);
  if (r == ConnectOutcome::kFailed) connect_error_ = error_out;
  return r;
}

ConnectOutcome TcpSocket::CheckConnect(int& error_out) {
  error_out = kSocketOk;
  if (!IsOpen()) {
    error_out = kSocketNotASocket;
    return ConnectOutcome::kFailed;
  }
  // Answers from the stored number, so repeated checks agree after the system's own copy has been
  // cleared.
  if (connect_error_ != kSocketOk) {
    error_out = connect_error_;
    return ConnectOutcome::kFailed;
  }
  const ConnectOutcome r = ConnectStanding(AsSocket(handle_), 0, error_out);
  if (r == ConnectOutcome::kFailed) connect_error_ = error_out;
  return r;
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
    // send takes an int length, so at most 0x40000000 bytes (1 GiB) go out per call. A buffer of 3
    // GiB therefore needs at least three turns.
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
    // No time-out is given: the thread sleeps until there is room, then the loop sends again from
    // `sent_out`.
    if (::select(0, nullptr, &writable, nullptr, nullptr) == SOCKET_ERROR) return LastError();
  }
  return kSocketOk;
}

int TcpSocket::SendSome(const void* data, size_t size, size_t& sent_out) {
  sent_out = 0;
  if (!IsOpen()) return kSocketNotASocket;
  // Larger requests are cut to 1 GiB. `sent_out` tells how much was taken, so the caller continues
  // from there.
  int chunk = size > 0x40000000 ? 0x40000000 : static_cast<int>(size);
  int r = ::send(AsSocket(handle_), static_cast<const char*>(data), chunk, 0);
  if (r == SOCKET_ERROR) return LastError();
  sent_out = static_cast<size_t>(r);
  return kSocketOk;
}

int TcpSocket::WaitReadable(int timeout_ms, bool& ready_out) {
  ready_out = false;
  if (!IsOpen()) return kSocketNotASocket;
  return SelectReadable(AsSocket(handle_), timeout_ms, ready_out);
}

int TcpSocket::Receive(void* buffer, size_t capacity, size_t& received_out) {
  received_out = 0;
  if (!IsOpen()) return kSocketNotASocket;
  int chunk = capacity > 0x40000000 ? 0x40000000 : static_cast<int>(capacity);
  // If the buffer is too small for what has arrived, Winsock posts a further read notice after the
  // recv, so the remainder is not forgotten although the mark is gone. The lock is released before
  // recv is called.
  if (watched_) {
    // Unmarked before the receive: what arrives after it brings a new notice.
    Arrivals& a = TheArrivals();
    std::lock_guard<std::mutex> lock(a.mutex);
    a.pending[AsSocket(handle_)] = false;
  }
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
  // Must come before closesocket. Once closed, the same socket number can be given to another
  // thread, and a late Unwatch would then remove that thread's registration.
  if (watched_ && IsOpen()) Unwatch(AsSocket(handle_));
  if (IsOpen()) ::closesocket(AsSocket(handle_));
  handle_ = kNoHandle;
  send_shut_down_ = false;
  watched_ = false;
  connect_error_ = kSocketOk;
}

void TcpSocket::WatchArrivals() {
  // A second call changes nothing, which keeps the window's count at one per socket.
  if (!IsOpen() || watched_) return;
  SOCKET s = AsSocket(handle_);
  Arrivals& a = TheArrivals();
  std::lock_guard<std::mutex> lock(a.mutex);
  HWND hwnd = ArrivalWindowOfThisThread();
  // If there is no window or the request is refused, the socket simply stays unwatched:
  // MayHaveArrived keeps answering true and polling works as before, only without the saving.
  if (!hwnd || ::WSAAsyncSelect(s, hwnd, kArrival, FD_READ | FD_CLOSE) != 0) return;
  a.pending[s] = true;  // whatever came before the notices were asked for
  // Remembers the registering thread, because the socket may later be closed on a different one.
  a.owner[s] = ::GetCurrentThreadId();
  ++a.windows[::GetCurrentThreadId()].second;
  watched_ = true;
}

bool TcpSocket::MayHaveArrived() const {
  if (!watched_ || !IsOpen()) return true;
  Arrivals& a = TheArrivals();
  std::lock_guard<std::mutex> lock(a.mutex);
  auto it = a.pending.find(AsSocket(handle_));
  // A missing entry counts as "may have arrived": a needless receive costs little, while a wrong
  // false would leave data unread.
  return it == a.pending.end() || it->second;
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
  // SO_REUSEADDR is not set here, unlike in the POSIX build: on Windows it would let two sockets
  // bind the same port.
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
  bool ready = false;
  // A listening socket counts as readable when a connection is waiting, so the same helper serves
  // Accept and WaitReadable.
  if (int e = SelectReadable(ls, timeout_ms, ready)) return e;
  if (!ready) return kSocketOk;
  SOCKET s = ::accept(ls, nullptr, nullptr);
  if (s == INVALID_SOCKET) {
    int e = LastError();
    // The client may have gone again between the wait and the accept: not a failure.
    return (e == WSAEWOULDBLOCK || e == WSAECONNRESET) ? kSocketOk : e;
  }
  ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  // Set explicitly, so an accepted socket meets the same non-blocking rule as one from Create.
  u_long on = 1;
  if (::ioctlsocket(s, FIONBIO, &on) != 0) {
    int e = LastError();
    ::closesocket(s);
    return e;
  }
  // `accepted_out` was closed at the start, so no open handle is overwritten here; it now owns the
  // new socket.
  accepted_out.handle_ = AsHandle(s);
  return kSocketOk;
}

void TcpListener::Close() {
  if (IsOpen()) ::closesocket(AsSocket(handle_));
  handle_ = kNoHandle;
}

}  // namespace dorvex::platform
