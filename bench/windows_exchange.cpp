/*
 * Runs a loopback server on one background thread that owns the client connections and sleeps on
 * Winsock events between passes. Callers change the shared state under one mutex and, where the
 * loop must react at once, set the wake event; the loop holds the same mutex except while it
 * waits. A pass carries out a pending drop, accepts, serves each client, then removes those marked
 * closed. Serving reads, lets the session answer into the client's out buffer, flushes it, and
 * only then sends the scheduled pieces, which go to one logged-in client at a time.
 */
#include "bench/windows_exchange.h"

#include <winsock2.h>
#include <ws2tcpip.h>
// windows.h after winsock2.h
#include <windows.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace dorvex::bench {
namespace {

// The line end belongs to the match, so a longer word starting with "login" is not counted. The
// length, 15 bytes, also sets how much Serve keeps between reads.
constexpr std::string_view kLogin = "Action: login\r\n";

struct WinsockUser {
  WinsockUser() {
    WSADATA d;
    WSAStartup(MAKEWORD(2, 2), &d);
  }
  ~WinsockUser() { WSACleanup(); }
};

SOCKET AsSocket(uintptr_t s) { return static_cast<SOCKET>(s); }

}  // namespace

double Now() {
  static const double frequency = [] {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return static_cast<double>(f.QuadPart);
  }();
  LARGE_INTEGER t;
  QueryPerformanceCounter(&t);
  return static_cast<double>(t.QuadPart) / frequency;
}

struct WindowsExchange::Client {
  Client(SOCKET s, WSAEVENT e, fake::ExchangeSession ses, bool answer)
      : socket(s), event(e), session(std::move(ses)), answering(answer) {}
  SOCKET socket;
  WSAEVENT event;
  fake::ExchangeSession session;
  // Copied from answering_ at accept, so SetAnswering changes later connections and leaves open
  // ones as they are.
  bool answering;
  bool logged_in = false;
  bool closed = false;   // the peer closed or a send failed
  bool may_send = true;  // no send has met a full buffer since the last FD_WRITE
  std::string out;
  std::string tail;  // the end of what came, so a login split between reads is counted once
};

WindowsExchange::WindowsExchange(fake::ExchangeOptions options)
    : options_(std::move(options)), listener_(INVALID_SOCKET) {
  static WinsockUser winsock;
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  // The port stays 0, so bind picks a free one and getsockname below writes it back into this
  // structure.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof a;
  if (s == INVALID_SOCKET || bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      listen(s, 16) != 0 || getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    // Read before closesocket, which may replace the thread's last error.
    const int e = WSAGetLastError();
    if (s != INVALID_SOCKET) closesocket(s);
    throw std::runtime_error("the exchange cannot listen, error " + std::to_string(e));
  }
  port_ = ntohs(a.sin_port);
  listener_ = static_cast<uintptr_t>(s);
  listen_event_ = WSACreateEvent();
  // This also makes the listener non-blocking, which Accept relies on to end its loop.
  WSAEventSelect(s, listen_event_, FD_ACCEPT);
  wake_event_ = WSACreateEvent();
  thread_ = std::thread([this] { Loop(); });
}

WindowsExchange::~WindowsExchange() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  WSASetEvent(wake_event_);
  // After the join no other thread touches clients_ or the events, so the rest needs no lock.
  thread_.join();
  for (auto& c : clients_) Close(*c);
  closesocket(AsSocket(listener_));
  WSACloseEvent(listen_event_);
  WSACloseEvent(wake_event_);
}

void WindowsExchange::Stream(std::vector<std::string> pieces, std::chrono::microseconds every) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    pieces_ = std::move(pieces);
    every_ = every;
    next_ = offset_ = 0;
    // Zero means not begun: SendDue sets the real start when a logged-in client can first take a
    // piece. An empty list counts as streamed at once.
    start_ = 0;
    streamed_ = pieces_.empty();
    piece_starts_.assign(pieces_.size(), 0.0);
    handed_at_ = 0;
  }
  WSASetEvent(wake_event_);
}

bool WindowsExchange::AwaitStreamed(double seconds) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return streamed_; });
}

std::vector<double> WindowsExchange::PieceStarts() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return piece_starts_;
}

double WindowsExchange::StreamHandedAt() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return handed_at_;
}

void WindowsExchange::Drop() {
  std::unique_lock<std::mutex> lock(mutex_);
  drop_ = true;
  WSASetEvent(wake_event_);
  // The wait releases the mutex, which the loop needs to do the drop. There is no time limit; it
  // returns once the loop has closed the clients and cleared drop_.
  changed_.wait(lock, [&] { return !drop_; });
}

void WindowsExchange::SetAnswering(bool answer) {
  std::lock_guard<std::mutex> lock(mutex_);
  answering_ = answer;
}

void WindowsExchange::SetReading(bool reading) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    reading_ = reading;
  }
  WSASetEvent(wake_event_);
}

// The count runs from construction and a drop does not reset it, so to await a reconnect pass the
// earlier count plus one.
bool WindowsExchange::AwaitLogins(int count, double seconds) const {
  const double end = Now() + seconds;
  while (logins_.load() < count) {
    if (Now() >= end) return false;
    Sleep(1);
  }
  return true;
}

// Picks the earliest accepted client that is logged in and open, so of two such sessions the
// second gets no pieces while the first lasts.
WindowsExchange::Client* WindowsExchange::Target() {
  for (auto& c : clients_) {
    if (c->logged_in && !c->closed) return c.get();
  }
  return nullptr;
}

int WindowsExchange::Timeout() const {
  // Sleeps on the events; a timed piece or a due answer bounds the sleep. The bound of 50 ms
  // only guards against a notice the system might not give.
  double wait = 0.05;
  if (!streamed_ && start_ > 0 && next_ < pieces_.size() && every_.count() > 0) {
    const double due = start_ + every_.count() * 1e-6 * static_cast<double>(next_);
    wait = std::min(wait, std::max(0.0, due - Now()));
  }
  const auto now = fake::Clock::now();
  for (const auto& c : clients_) {
    if (const auto due = c->session.NextDue()) {
      wait = std::min(wait, std::max(0.0, std::chrono::duration<double>(*due - now).count()));
    }
  }
  // Rounded up so the loop does not wake just short of the due time: with 1.2 ms left it sleeps 2
  // ms. An overdue piece or answer gives 0.
  return static_cast<int>(std::ceil(wait * 1000.0));
}

void WindowsExchange::Loop() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stop_) {
    std::vector<WSAEVENT> events = {wake_event_, listen_event_};
    for (const auto& c : clients_) events.push_back(c->event);
    const int timeout = Timeout();
    lock.unlock();
    WSAWaitForMultipleEvents(static_cast<DWORD>(events.size()), events.data(), FALSE,
                             static_cast<DWORD>(timeout), FALSE);
    lock.lock();
    // Requests are stored under the mutex before the event is set, so whatever set it is already
    // visible to this pass. A set that comes later just causes another pass.
    WSAResetEvent(wake_event_);
    if (drop_) {
      for (auto& c : clients_) Close(*c);
      clients_.clear();
      drop_ = false;
      changed_.notify_all();
    }
    WSANETWORKEVENTS ne{};
    if (WSAEnumNetworkEvents(AsSocket(listener_), listen_event_, &ne) == 0 &&
        (ne.lNetworkEvents & FD_ACCEPT)) {
      Accept();
    }
    for (auto& c : clients_) Serve(*c);
    // Serve only marks a client closed. Erasing waits until here because Serve and Target walk
    // clients_.
    for (size_t i = 0; i < clients_.size();) {
      if (clients_[i]->closed) {
        Close(*clients_[i]);
        clients_.erase(clients_.begin() + static_cast<std::ptrdiff_t>(i));
      } else {
        ++i;
      }
    }
  }
}

void WindowsExchange::Accept() {
  for (;;) {
    SOCKET s = accept(AsSocket(listener_), nullptr, nullptr);
    if (s == INVALID_SOCKET) return;
    int on = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
    const int number = ++accepted_;
    // The session's second argument rises by 100 per connection: 1, 101, 201.
    auto c = std::make_unique<Client>(
        s, WSACreateEvent(), fake::ExchangeSession(options_, 1 + 100 * (number - 1)), answering_);
    // Makes the socket non-blocking too.
    WSAEventSelect(s, c->event, FD_READ | FD_WRITE | FD_CLOSE);
    c->out = std::string(fake::ExchangeSession::kGreeting);
    Flush(*c);
    clients_.push_back(std::move(c));
  }
}

void WindowsExchange::Serve(Client& c) {
  WSANETWORKEVENTS ne{};
  WSAEnumNetworkEvents(c.socket, c.event, &ne);
  if (ne.lNetworkEvents & FD_WRITE) c.may_send = true;
  // Reading is tried on each pass without looking at FD_READ, so data that arrived during a pause
  // is picked up after SetReading(true) wakes the loop.
  if (reading_) {
    char buf[16 * 1024];
    for (;;) {
      const int n = recv(c.socket, buf, sizeof buf, 0);
      if (n > 0) {
        std::string scan = c.tail + std::string(buf, static_cast<size_t>(n));
        for (size_t at = scan.find(kLogin); at != std::string::npos;
             at = scan.find(kLogin, at + kLogin.size())) {
          ++login_requests_;
        }
        // Keeps at most 14 bytes, one short of a whole match, so a counted login cannot be counted
        // again. A read ending in "Action: lo" is completed by a next one starting with "gin".
        c.tail = scan.substr(scan.size() - std::min(scan.size(), kLogin.size() - 1));
        if (c.answering) {
          Take(c,
               c.session.Feed(std::string_view(buf, static_cast<size_t>(n)), fake::Clock::now()));
        }
        continue;
      }
      if (n == 0 || WSAGetLastError() != WSAEWOULDBLOCK) c.closed = true;
      break;
    }
  } else if (ne.lNetworkEvents & FD_CLOSE) {
    c.closed = true;
  }
  if (c.closed) return;
  if (c.answering) Take(c, c.session.Advance(fake::Clock::now()));
  Flush(c);
  if (Target() == &c) SendDue(c);
}

void WindowsExchange::Take(Client& c, fake::SessionOutput out) {
  c.out += out.to_send;
  // Counted once per connection; later keep-alive logins raise login_requests_ but not logins_.
  if (!c.logged_in && c.session.Authenticated()) {
    c.logged_in = true;
    ++logins_;
  }
  if (out.close) c.closed = true;
  Flush(c);
}

void WindowsExchange::Flush(Client& c) {
  while (!c.out.empty() && !c.closed && c.may_send) {
    const int n = send(c.socket, c.out.data(), static_cast<int>(c.out.size()), 0);
    if (n > 0) {
      c.out.erase(0, static_cast<size_t>(n));
    } else if (n < 0 && WSAGetLastError() == WSAEWOULDBLOCK) {
      // Winsock reports FD_WRITE once there is room again, and Serve then sets this back.
      c.may_send = false;
    } else {
      c.closed = true;
    }
  }
}

void WindowsExchange::SendDue(Client& c) {
  if (streamed_ || !c.out.empty()) return;  // the session's own answers go first
  if (start_ == 0) start_ = Now();
  while (next_ < pieces_.size() && c.may_send && !c.closed) {
    // Due times count from start_, not from the previous piece, so one late piece does not shift
    // the rest. With 5000 µs, piece 3 is due 15 ms after the start.
    const double due = start_ + every_.count() * 1e-6 * static_cast<double>(next_);
    if (every_.count() > 0 && Now() < due) return;
    std::string& piece = pieces_[next_];
    // Stamped only at offset 0, so the continuation of a partly sent piece keeps its first time.
    if (offset_ == 0) piece_starts_[next_] = Now();
    const int n =
        send(c.socket, piece.data() + offset_, static_cast<int>(piece.size() - offset_), 0);
    if (n > 0) {
      offset_ += static_cast<size_t>(n);
      if (offset_ == piece.size()) {
        // Swapping with an empty string gives the memory back as the stream advances, which
        // clear() need not do.
        std::string().swap(piece);
        offset_ = 0;
        ++next_;
      }
    } else if (n < 0 && WSAGetLastError() == WSAEWOULDBLOCK) {
      c.may_send = false;
    } else {
      c.closed = true;
    }
  }
  if (next_ == pieces_.size()) {
    handed_at_ = Now();
    streamed_ = true;
    changed_.notify_all();
  }
}

void WindowsExchange::Close(Client& c) {
  if (c.socket == INVALID_SOCKET) return;
  // Ends the notices but leaves the socket non-blocking, so the draining loop below stops when
  // nothing is waiting.
  WSAEventSelect(c.socket, nullptr, 0);
  shutdown(c.socket, SD_SEND);
  // Unread bytes at close would turn the orderly close into a reset.
  char buf[4096];
  while (recv(c.socket, buf, sizeof buf, 0) > 0) {
  }
  closesocket(c.socket);
  WSACloseEvent(c.event);
  c.socket = INVALID_SOCKET;
}

}  // namespace dorvex::bench
