/*
 * Runs a small TCP server on the loopback address whose connections are answered by
 * ExchangeSession objects sharing one Switchboard. One background thread does the socket work in
 * Loop: each turn handles the last poll's results, runs queued commands, lets sessions answer,
 * advances the script of steps, removes dead connections and polls again. Callers on other threads
 * take mutex_, change the behaviour or queue a step or command, and wake the loop with a byte;
 * commands also wait for their result. Outgoing bytes pass through Deliver and Flush, incoming
 * ones through Receive and Answer. The loop holds mutex_ except while polling, and changed_ tells
 * waiters that something they may be waiting for has happened.
 */
#include "tools/fake_exchange/exchange.h"

#include <algorithm>
#include <stdexcept>

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace dorvex::fake {

namespace {

#if defined(_WIN32)
using Socket = SOCKET;
using PollFd = WSAPOLLFD;
const Socket kNoSocket = INVALID_SOCKET;
// Windows raises no SIGPIPE, so send needs no flag here.
constexpr int kSendFlags = 0;
constexpr int kShutSend = SD_SEND;
int PollSockets(PollFd* fds, size_t n, int ms) { return WSAPoll(fds, static_cast<ULONG>(n), ms); }
void CloseSocket(Socket s) { closesocket(s); }
int LastError() { return WSAGetLastError(); }
// An interrupted call counts as "try again later", so a signal does not make Flush or Receive mark
// the connection dead.
bool WouldBlock(int e) { return e == WSAEWOULDBLOCK || e == WSAEINTR; }
void MakeNonBlocking(Socket s) {
  u_long on = 1;
  ioctlsocket(s, FIONBIO, &on);
}
// Winsock must be started before the first socket call; the constructor of Exchange keeps one
// static instance of this.
struct WinsockUser {
  WinsockUser() {
    WSADATA d;
    WSAStartup(MAKEWORD(2, 2), &d);
  }
  ~WinsockUser() { WSACleanup(); }
};
#else
using Socket = int;
using PollFd = pollfd;
const Socket kNoSocket = -1;
// In a test's process the exchange shares the host's SIGPIPE disposition, which stays default.
constexpr int kSendFlags = MSG_NOSIGNAL;
constexpr int kShutSend = SHUT_WR;
int PollSockets(PollFd* fds, size_t n, int ms) { return poll(fds, n, ms); }
void CloseSocket(Socket s) { close(s); }
int LastError() { return errno; }
bool WouldBlock(int e) { return e == EAGAIN || e == EWOULDBLOCK || e == EINTR; }
// The present flags are read first so that O_NONBLOCK is added to them and does not replace them.
void MakeNonBlocking(Socket s) { fcntl(s, F_SETFL, fcntl(s, F_GETFL) | O_NONBLOCK); }
#endif

// Members hold sockets as uintptr_t. The -1 of kNoSocket becomes the largest uintptr_t and
// converts back to -1, so comparisons with kNoSocket still work after the round trip.
Socket AsSocket(uintptr_t s) { return static_cast<Socket>(s); }
uintptr_t FromSocket(Socket s) { return static_cast<uintptr_t>(s); }

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// 127.0.0.1 or ::1 at `port`; the size of the address.
socklen_t ListeningAddress(bool ipv6, uint16_t port, sockaddr_storage& out) {
  // Clearing the whole storage also zeroes the IPv6 flow and scope fields, which are not set
  // below.
  out = sockaddr_storage{};
  if (!ipv6) {
    reinterpret_cast<sockaddr_in&>(out) = Loopback(port);
    return sizeof(sockaddr_in);
  }
  auto& a = reinterpret_cast<sockaddr_in6&>(out);
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(port);
  a.sin6_addr = in6addr_loopback;
  return sizeof a;
}

uint16_t PortOf(const sockaddr_storage& a) {
  return ntohs(a.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6&>(a).sin6_port
                                       : reinterpret_cast<const sockaddr_in&>(a).sin_port);
}

// A datagram socket connected to itself: a byte sent on it ends the loop's wait.
Socket WakeSocket() {
  // Binding to port 0 lets the system choose a port, getsockname learns it, and connecting to it
  // makes a plain send arrive at this same socket.
  Socket s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  sockaddr_in a = Loopback(0);
  socklen_t len = sizeof a;
  if (s == kNoSocket || bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0 ||
      connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    throw std::runtime_error("the fake exchange cannot make its wake-up socket");
  }
  // The loop drains this socket until recv fails; a blocking one would hang it there with mutex_
  // held.
  MakeNonBlocking(s);
  return s;
}

// Negative, so they cannot be mistaken for connection numbers, which start at 1.
constexpr int kWakeEntry = -2, kListenerEntry = -1;

}  // namespace

// Bytes handed to connection `number` that end at its `at`-th byte ever queued.
struct Mark {
  int number;
  // With 100 bytes queued so far, handing over 50 more gives 150; the mark is reached once the
  // client's `taken` is at least 150.
  uint64_t at;
};

// A live connection, used under mutex_ and removed by Reap. What it received is kept in its entry
// of records_, which outlives it.
struct Exchange::Client {
  // The session's second argument is spaced by 100 per connection: 1 for connection 1, 101 for
  // connection 2, 201 for connection 3.
  Client(int n, Socket s, const ExchangeOptions& o, Switchboard* board)
      : number(n), socket(s), session(o, 1 + 100 * static_cast<uint32_t>(n - 1), board) {}
  int number;
  Socket socket;
  ExchangeSession session;
  std::string out;  // not yet taken by the system, from `sent` on
  // Flush moves this offset forward after a partial send, so the remaining bytes need not be
  // shifted.
  size_t sent = 0;
  // These never go back to zero, so a Mark stays valid after `out` has been emptied.
  uint64_t queued = 0, taken = 0;  // bytes ever queued and ever taken by the system
  // Falls behind the received text while the session is not answering; the whole backlog is fed at
  // once when it answers again.
  size_t fed = 0;                  // of what it received, given to the session
  size_t matched = 0;              // AwaitReceived searches from here
  bool close_when_flushed = false;
  // Only a flag: the object stays in clients_ until Reap, so pointers and loops over clients_ hold
  // for the rest of the turn.
  bool dead = false;
  bool stalled = false;
  Time stalled_since{};
};

// One entry of the script. Only the front step runs, and it stays at the front until it is
// finished.
struct Exchange::Step {
  enum Kind { kSend, kDelay, kAwait, kClose, kReset } kind = kSend;
  std::string bytes{};       // kSend: the chunk; kAwait: the needle
  size_t times = 1;          // kSend: repetitions left
  bool to_sessions = false;  // a stream's piece: every logged-in session
  bool first = false;        // the stream starts when its first piece is due
  bool paced = false;
  Micros at{0};  // a stream's piece: due this long after the stream's start
  Millis delay{0};
  bool started = false;
  Time until{};
  std::vector<Mark> taking{};  // kSend: handed over, not yet known to be taken
};

// Lives on the stack of the thread waiting in Run while commands_ holds a pointer to it, so Run
// must not return before `done` is set.
struct Exchange::Command {
  std::function<void(Command&)> body;
  Time now{};  // the loop's turn
  Sent sent;
  std::vector<Mark> touched;
  std::string error;
  // The body runs once, but the command may stay at the head of the queue for several turns until
  // its bytes are taken.
  bool ran = false, done = false;
};

namespace {

// Of connections handed bytes: whether one still has them to send, and whether one sent them.
template <typename FindClient>
void Progress(const std::vector<Mark>& marks, FindClient find, bool* waiting, bool* taken) {
  *waiting = *taken = false;
  // A connection that died or was removed before taking its bytes counts for neither result, so it
  // cannot block. If connection 1 died early and connection 2 took everything, waiting is false
  // and taken is true.
  for (const Mark& m : marks) {
    const auto* c = find(m.number);
    if (c && c->taken >= m.at) {
      *taken = true;
    } else if (c && !c->dead) {
      *waiting = true;
    }
  }
}

}  // namespace

Exchange::Exchange(ExchangeSetup setup)
    : protocol_(std::move(setup.protocol)),
      log_(std::move(setup.log)),
      listener_(FromSocket(kNoSocket)),
      wake_(FromSocket(kNoSocket)),
      port_(setup.port),
      ipv6_(setup.ipv6),
      behaviour_(setup.behaviour) {
#if defined(_WIN32)
  static WinsockUser winsock;
#endif
  // The listener opens before the thread starts, so a failure reaches the caller as an exception
  // with no thread running, and port_ is already the real port when construction ends.
  OpenListener();
  wake_ = FromSocket(WakeSocket());
  thread_ = std::thread([this] { Loop(); });
}

Exchange::Exchange(Behaviour behaviour, uint16_t port)
    : Exchange(ExchangeSetup{.behaviour = behaviour, .port = port}) {}

// The order matters: stop_ is set under the lock, Wake cuts the poll short, and only after the
// join may this thread touch the clients and sockets without locking.
Exchange::~Exchange() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  Wake();
  thread_.join();
  for (auto& c : clients_) End(*c, false);
  if (AsSocket(listener_) != kNoSocket) CloseSocket(AsSocket(listener_));
  CloseSocket(AsSocket(wake_));
}

void Exchange::OpenListener() {
  Socket s = socket(ipv6_ ? AF_INET6 : AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == kNoSocket) {
    throw std::runtime_error("socket() failed, error " + std::to_string(LastError()));
  }
#if !defined(_WIN32)
  int on = 1;  // listening again where it was, with the old sessions still in TIME_WAIT
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
#endif
  sockaddr_storage a;
  const socklen_t size = ListeningAddress(ipv6_, port_, a);
  if (bind(s, reinterpret_cast<sockaddr*>(&a), size) != 0 || listen(s, 128) != 0) {
    // Read before CloseSocket, which may overwrite the last error.
    const int e = LastError();
    CloseSocket(s);
    throw std::runtime_error(std::string("cannot listen on ") + (ipv6_ ? "[::1]:" : "127.0.0.1:") +
                             std::to_string(port_) + ", error " + std::to_string(e));
  }
  // Port 0 asks the system for a free port. Keeping the answer in port_ makes a later Listen
  // return to the same port after StopListening.
  if (port_ == 0) {
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = PortOf(a);
  }
  // Accept takes connections until none is waiting, which needs accept to fail and not block.
  MakeNonBlocking(s);
  listener_ = FromSocket(s);
}

// The result is not checked: if the socket's buffer is full, the datagrams already in it will end
// the poll anyway.
void Exchange::Wake() { send(AsSocket(wake_), "w", 1, 0); }

// Setting kAll also drops every setting made for single connections. A number may be set before
// that connection is accepted. The wake makes the loop choose its poll events again and answer any
// backlog.
void Exchange::Behave(Behaviour behaviour, int connection) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (connection == kAll) {
    behaviour_ = behaviour;
    behaviour_of_.clear();
  } else {
    behaviour_of_[connection] = behaviour;
  }
  Wake();
}

Behaviour Exchange::BehaviourOf(int number) const {
  auto it = behaviour_of_.find(number);
  return it == behaviour_of_.end() ? behaviour_ : it->second;
}

// Silent connections get no script steps and no Ring, Call or Write output. Answers::kNone does
// not count here: it only stops the session's own replies.
bool Exchange::Silent(const Client& c) const {
  return BehaviourOf(c.number).answers == Answers::kSilentAfterLogin && c.session.Authenticated();
}

// Numbers are not reused, so a number whose connection has been removed gives null and never a
// newer connection.
Exchange::Client* Exchange::Find(int number) {
  for (auto& c : clients_) {
    if (c->number == number) return c.get();
  }
  return nullptr;
}

// ---- steps -----------------------------------------------------------------------------------

Exchange& Exchange::AddStep(Step step) {
  std::lock_guard<std::mutex> lock(mutex_);
  steps_.push_back(std::move(step));
  Wake();
  return *this;
}

Exchange& Exchange::Send(std::string bytes) { return SendRepeated(std::move(bytes), 1); }
Exchange& Exchange::SendRepeated(std::string chunk, size_t times) {
  // Zero repetitions must not become a step: RunSteps decrements the count before testing it, and
  // a size_t would wrap from 0 to a huge number.
  if (chunk.empty() || times == 0) return *this;
  return AddStep({.bytes = std::move(chunk), .times = times});
}
Exchange& Exchange::Delay(Millis delay) { return AddStep({.kind = Step::kDelay, .delay = delay}); }
Exchange& Exchange::AwaitReceived(std::string needle) {
  return AddStep({.kind = Step::kAwait, .bytes = std::move(needle)});
}
Exchange& Exchange::CloseConnection() { return AddStep({.kind = Step::kClose}); }
Exchange& Exchange::ResetConnection() { return AddStep({.kind = Step::kReset}); }

// Piece k is due `every` times k after the first: with 500 µs the pieces fall at 0, 500 and 1000
// µs. They are queued under one lock, so another thread's step cannot land between them.
Exchange& Exchange::Stream(std::vector<std::string> pieces, Micros every) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (size_t k = 0; k < pieces.size(); ++k) {
    steps_.push_back({.bytes = std::move(pieces[k]),
                      .to_sessions = true,
                      .first = k == 0,
                      .paced = every.count() > 0,
                      .at = every * static_cast<int64_t>(k)});
  }
  Wake();
  return *this;
}

// Runs front steps until one has to wait, which then stays at the front for the next turn. A step
// waiting for a time lowers *wake so that the poll ends then. The caller holds mutex_.
void Exchange::RunSteps(Time now, Time* wake) {
  auto find = [this](int n) { return Find(n); };
  while (!steps_.empty()) {
    Step& s = steps_.front();
    // The front send was already handed over. It is finished when no live connection still has
    // bytes of it to send and at least one took them.
    if (!s.taking.empty()) {
      bool waiting = false, taken = false;
      Progress(s.taking, find, &waiting, &taken);
      if (waiting) return;
      s.taking.clear();
      if (!taken) continue;  // every connection it went to ended first: again on the next
      // A piece due 1000 µs after the start and seen as taken at 1300 µs gives a lag of 300 µs.
      if (s.paced) {
        largest_lag_ = std::max(
            largest_lag_, std::chrono::duration_cast<Micros>(Clock::now() - (batch_start_ + s.at)));
      }
      // The next repetition is handed over only after this one was taken, so a long flood does not
      // pile up in memory.
      if (--s.times > 0) continue;
      steps_.pop_front();
      changed_.notify_all();
      continue;
    }
    // A stream goes to every logged-in session, the rest to the oldest open connection.
    std::vector<Client*> to;
    // For a step that is not a stream's, the search stops at the first live connection even if it
    // is silent; the step then waits and does not go to a newer connection.
    for (auto& c : clients_) {
      if (c->dead || (s.to_sessions && !c->session.Authenticated())) continue;
      if (!Silent(*c)) to.push_back(c.get());
      if (!s.to_sessions) break;
    }
    // With no one to receive it, the step stays queued until a suitable connection appears.
    if (to.empty()) return;
    switch (s.kind) {
      case Step::kDelay:
        // The delay counts from the turn in which the step is at the front and has a connection,
        // not from when it was queued.
        if (!s.started) {
          s.started = true;
          s.until = now + s.delay;
        }
        if (Clock::now() < s.until) {
          *wake = std::min(*wake, s.until);
          return;
        }
        break;
      case Step::kAwait: {
        Client& c = *to.front();
        const size_t at = records_[c.number - 1].received.find(s.bytes, c.matched);
        if (at == std::string::npos) return;
        // The next wait searches after this match, so awaiting "AB" twice needs it twice: in
        // "ABAB" the first match sets this to 2 and the second is found there.
        c.matched = at + s.bytes.size();
        break;
      }
      case Step::kClose:
      case Step::kReset:
        // End marks the client dead at once, so a following step in the same turn already goes to
        // the next oldest connection.
        End(*to.front(), s.kind == Step::kReset);
        break;
      case Step::kSend:
        if (s.to_sessions) {
          // Later pieces count from this moment too. `started` keeps it fixed if the first piece
          // has to be sent again.
          if (s.first && !s.started) {
            s.started = true;
            batch_start_ = now;
          }
          const Time due = batch_start_ + s.at;
          if (Clock::now() < due) {
            *wake = std::min(*wake, due);
            return;
          }
        }
        for (Client* c : to) {
          Deliver(*c, SessionOutput{s.bytes, {}, false});
          s.taking.push_back({c->number, c->queued});
        }
        // The step is not removed here: going round again reaches the check of `taking` above,
        // which may finish it in this same turn if Flush sent everything.
        continue;
    }
    steps_.pop_front();
    changed_.notify_all();
  }
}

bool Exchange::Idle() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Empty means that the system took the bytes of the last send, not that the client has read
  // them.
  return steps_.empty();
}

bool Exchange::WaitUntilIdle(Millis timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return steps_.empty(); });
}

// ---- commands --------------------------------------------------------------------------------

Exchange::Sent Exchange::Run(std::function<void(Command&)> body) {
  // The body runs on the loop's thread between two polls. References captured by the callers'
  // lambdas stay valid because this waits until the command is done.
  Command k;
  k.body = std::move(body);
  std::unique_lock<std::mutex> lock(mutex_);
  commands_.push_back(&k);
  Wake();
  changed_.wait(lock, [&] { return k.done; });
  // An error caught on the loop's thread is thrown here, on the caller's.
  if (!k.error.empty()) throw std::runtime_error(k.error);
  return k.sent;
}

Exchange::Sent Exchange::Ring(const std::string& caller, const std::string& callee) {
  return Run([&](Command& k) {
    for (auto& c : clients_) {
      if (!c->dead && c->session.Authenticated() && !Silent(*c)) {
        Deliver(*c, c->session.RingExtension(caller, callee, k.now), &k);
      }
    }
  });
}

Exchange::Sent Exchange::Call(const CallPlan& plan) {
  return Run([&](Command& k) {
    // The call is placed once on the shared board; each session is then advanced to the same time
    // to give its own account of it.
    k.sent.linkedid = board_.PlaceCall(plan, k.now);
    for (auto& c : clients_) {
      if (!c->dead && c->session.Authenticated() && !Silent(*c)) {
        Deliver(*c, c->session.Advance(k.now), &k);
      }
    }
  });
}

size_t Exchange::DropCalls() {
  size_t dropped = 0;
  Run([&](Command& k) { dropped = board_.DropCalls(k.now); });
  return dropped;
}

size_t Exchange::ChannelsUp() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return board_.ChannelsUp(Clock::now());
}

Exchange::Sent Exchange::Write(const std::string& bytes) {
  return Run([&](Command& k) {
    for (auto& c : clients_) {
      if (!c->dead && c->session.Authenticated() && !Silent(*c)) {
        // The bytes go out exactly as given, without passing through the session.
        Deliver(*c, SessionOutput{bytes, {}, false}, &k);
      }
    }
  });
}

Exchange::Sent Exchange::EndSessions(bool reset, const std::string& last) {
  return Run([&](Command& k) {
    for (auto& c : clients_) {
      // Unlike Ring, Call and Write, this also reaches connections that are silent or not logged
      // in.
      if (c->dead) continue;
      if (!last.empty()) {
        int on = 1;  // out at once, not held back for an acknowledgement the reset would beat
        setsockopt(c->socket, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on),
                   sizeof on);
        // Deliver tries to send at once and End follows directly, so only what the system takes in
        // that attempt goes out.
        Deliver(*c, SessionOutput{last, {}, false}, &k);
      }
      End(*c, reset);
    }
    // Stands only when nothing was delivered; otherwise Loop replaces it once the last bytes are
    // accounted for.
    k.sent.handed = Clock::now();
  });
}

void Exchange::StopListening() {
  // Closing on the loop's thread means that no poll is using the listener at that moment.
  // Connections already accepted stay open.
  Run([this](Command&) {
    if (AsSocket(listener_) != kNoSocket) CloseSocket(AsSocket(listener_));
    listener_ = FromSocket(kNoSocket);
  });
}

void Exchange::Listen() {
  Run([this](Command& k) {
    if (AsSocket(listener_) != kNoSocket) return;
    // An exception leaving the body would end the loop's thread and with it the process, so its
    // text is carried to Run, which throws it to the caller.
    try {
      OpenListener();
    } catch (const std::exception& e) {
      k.error = e.what();
    }
  });
}

// ---- the loop --------------------------------------------------------------------------------

void Exchange::Loop() {
  // Kept from one turn to the next: the poll at the end of a turn fills in the results that the
  // next turn handles first. The first turn has none.
  std::vector<PollFd> fds;
  std::vector<int> who;  // per entry of fds: kWakeEntry, kListenerEntry or a connection number
  auto find = [this](int n) { return Find(n); };
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stop_) {
    const Time now = Clock::now();
    for (size_t i = 0; i < fds.size(); ++i) {
      const auto r = fds[i].revents;
      if (r == 0) continue;
      if (who[i] == kWakeEntry) {
        char buf[256];
        // Reads all waiting wake-ups, so several calls to Wake cost one turn.
        while (recv(AsSocket(wake_), buf, sizeof buf, 0) > 0) {
        }
      } else if (who[i] == kListenerEntry) {
        if (AsSocket(listener_) != kNoSocket) Accept();
      } else if (Client* c = Find(who[i])) {
        // Flushing may end the connection, hence the check of `dead` before reading.
        if (r & POLLOUT) Flush(*c);
        if (BehaviourOf(c->number).read) {
          if (!c->dead && (r & (POLLIN | POLLERR | POLLHUP))) Receive(*c, now);
        } else if (r & (POLLERR | POLLHUP)) {
          // A connection set not to read is left with its bytes in the system's buffers, so the
          // client's own sends can back up; only an error or hang-up is acted on.
          c->dead = true;
        }
      }
    }
    // Commands run strictly in order: one whose bytes are still being sent holds back those behind
    // it.
    while (!commands_.empty()) {
      Command& k = *commands_.front();
      if (!k.ran) {
        k.ran = true;
        k.now = now;
        k.sent.started = k.sent.writing = k.sent.handed = Clock::now();
        k.body(k);
      }
      bool waiting = false, taken = false;
      Progress(k.touched, find, &waiting, &taken);
      if (waiting) break;
      if (!k.touched.empty()) k.sent.handed = Clock::now();
      // The waiting thread owns k but cannot return before mutex_ is released at the poll, so k
      // may still be used here.
      k.done = true;
      commands_.pop_front();
      changed_.notify_all();
    }
    // Done for every client, not just those with new bytes: a changed behaviour may have released
    // a backlog, or something may have come due.
    for (auto& c : clients_) Answer(*c, now);
    // The loop turns at least about every 20 ms, even when nothing wakes it.
    Time wake = now + Millis(20);
    RunSteps(now, &wake);
    // Before the poll list is built, so that no closed socket gets into it.
    Reap();

    fds.clear();
    who.clear();
    auto watch = [&](Socket s, short events, int entry) {
      PollFd f{};
      f.fd = s;
      f.events = events;
      fds.push_back(f);
      who.push_back(entry);
    };
    watch(AsSocket(wake_), POLLIN, kWakeEntry);
    if (AsSocket(listener_) != kNoSocket) watch(AsSocket(listener_), POLLIN, kListenerEntry);
    for (auto& c : clients_) {
      // POLLOUT is asked for only with bytes pending; an idle socket is nearly always writable and
      // would end every poll at once.
      const short events = static_cast<short>((BehaviourOf(c->number).read ? POLLIN : 0) |
                                              (c->out.empty() ? 0 : POLLOUT));
      if (events != 0) watch(c->socket, events, c->number);
      // What a session that does not answer has due waits until it answers again.
      if (auto due = c->session.NextDue(); due && Answering(*c)) wake = std::min(wake, *due);
    }
    // Rounded up, so 0.4 ms left waits 1 ms and the loop does not spin on zero waits. A time
    // already past is raised to 0 below, because a negative timeout would wait without end.
    const auto wait = std::chrono::ceil<Millis>(wake - Clock::now()).count();
    lock.unlock();
    PollSockets(fds.data(), fds.size(), static_cast<int>(std::max<int64_t>(0, wait)));
    lock.lock();
  }
}

void Exchange::Accept() {
  for (;;) {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    const Socket s = accept(AsSocket(listener_), reinterpret_cast<sockaddr*>(&a), &len);
    if (s == kNoSocket) return;
    MakeNonBlocking(s);
    // The record comes first because its position gives the number: the first connection is 1 and
    // its record is at index 0.
    records_.emplace_back();
    const int number = static_cast<int>(records_.size());
    clients_.push_back(std::make_unique<Client>(number, s, protocol_, &board_));
    if (log_) {
      log_("connection " + std::to_string(number) + (ipv6_ ? " from [::1]:" : " from 127.0.0.1:") +
           std::to_string(PortOf(a)));
    }
    changed_.notify_all();
    Client& c = *clients_.back();
    if (BehaviourOf(number).greet) Deliver(c, SessionOutput{c.session.Greeting(), {}, false});
  }
}

void Exchange::Receive(Client& c, Time now) {
  char buf[64 * 1024];
  for (;;) {
    const int n = static_cast<int>(recv(c.socket, buf, sizeof buf, 0));
    if (n > 0) {
      records_[c.number - 1].received.append(buf, static_cast<size_t>(n));
      changed_.notify_all();
      continue;
    }
    if (n < 0 && WouldBlock(LastError())) break;
    // Zero is an orderly close, any other error a broken connection. What arrived before it in
    // this turn is recorded but no longer fed to the session.
    c.dead = true;  // the client closed or reset
    break;
  }
  Answer(c, now);
}

// Answers::kSilentAfterLogin falls under the last case: the session answers until it is
// authenticated and then stops.
bool Exchange::Answering(const Client& c) const {
  const Answers answers = BehaviourOf(c.number).answers;
  return !c.dead &&
         (answers == Answers::kAll || (answers != Answers::kNone && !c.session.Authenticated()));
}

void Exchange::Answer(Client& c, Time now) {
  // Asked anew each time, since feeding the session can complete the login and delivering can end
  // the connection.
  auto answering = [&] { return Answering(c); };
  const std::string& in = records_[c.number - 1].received;
  if (answering() && c.fed < in.size()) {
    const bool was_in = c.session.Authenticated();
    // Only the new part is passed on: with 100 of 130 bytes fed, the session gets the last 30.
    SessionOutput out = c.session.Feed(std::string_view(in).substr(c.fed), now);
    c.fed = in.size();
    // Comparing before and after records one login per change to authenticated. The reply to the
    // login is still delivered below, even if the session is silent from then on.
    if (!was_in && c.session.Authenticated()) {
      logins_.push_back(now);
      changed_.notify_all();
    }
    Deliver(c, std::move(out));
  }
  if (auto due = c.session.NextDue(); answering() && due && *due <= now) {
    Deliver(c, c.session.Advance(now));
  }
}

void Exchange::Deliver(Client& c, SessionOutput out, Command* command) {
  if (log_) {
    // log_ runs with mutex_ held, so it must not call back into public methods that take the lock.
    for (const auto& line : out.log) log_(line);
  }
  if (c.dead) return;
  if (!out.to_send.empty()) {
    if (command) {
      // The start of writing is the moment of the first output only; later connections do not move
      // it.
      if (command->touched.empty()) command->sent.writing = Clock::now();
      command->sent.lines +=
          static_cast<size_t>(std::count(out.to_send.begin(), out.to_send.end(), '\n'));
    }
    c.queued += out.to_send.size();
    if (c.out.empty()) {
      c.out = std::move(out.to_send);  // a flood is not copied again
    } else {
      c.out += out.to_send;
    }
    // Marked before Flush, with this output already counted in `queued`, so Progress can compare
    // it with what the system takes.
    if (command) command->touched.push_back({c.number, c.queued});
  }
  c.close_when_flushed = c.close_when_flushed || out.close;
  Flush(c);
}

void Exchange::Flush(Client& c) {
  // A stall runs from the first send that would block to the next one that succeeds; only the
  // longest is kept.
  auto end_stall = [&] {
    if (!c.stalled) return;
    c.stalled = false;
    longest_stall_ = std::max(longest_stall_,
                              std::chrono::duration_cast<Micros>(Clock::now() - c.stalled_since));
  };
  while (!c.dead && c.sent < c.out.size()) {
    // At most 1 GiB per call, so that the length and the result fit in an int.
    const size_t left = std::min<size_t>(c.out.size() - c.sent, 1 << 30);
    const int n =
        static_cast<int>(send(c.socket, c.out.data() + c.sent, static_cast<int>(left), kSendFlags));
    if (n > 0) {
      end_stall();
      c.sent += static_cast<size_t>(n);
      c.taken += static_cast<uint64_t>(n);
    } else if (n < 0 && WouldBlock(LastError())) {
      if (!c.stalled) {
        c.stalled = true;
        c.stalled_since = Clock::now();
      }
      // `out` and `sent` stay as they are; Loop sees bytes pending and polls for POLLOUT to come
      // back here.
      return;
    } else {
      c.dead = true;  // the client is gone: what is left is dropped
    }
  }
  end_stall();
  // Reached when everything was sent or the connection died, so a dead client's unsent bytes are
  // dropped here.
  c.out.clear();
  c.sent = 0;
  if (c.close_when_flushed && !c.dead) End(c, false);
}

void Exchange::End(Client& c, bool reset) {
  // Makes a second call harmless, as when Deliver's flush has already closed the connection.
  if (c.socket == kNoSocket) return;
  if (reset) {
    // Lingering for zero seconds makes close send a reset and discard unsent data.
    linger l{};
    l.l_onoff = 1;
    l.l_linger = 0;
    setsockopt(c.socket, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&l), sizeof l);
  } else {
    // Unread bytes at close would turn the orderly close into a reset: read them first.
    char buf[16 * 1024];
    int n;
    while ((n = static_cast<int>(recv(c.socket, buf, sizeof buf, 0))) > 0) {
      // Recorded like any other input, so Received still shows what the client sent last.
      records_[c.number - 1].received.append(buf, static_cast<size_t>(n));
    }
    shutdown(c.socket, kShutSend);
  }
  CloseSocket(c.socket);
  c.socket = kNoSocket;
  c.dead = true;
}

void Exchange::Reap() {
  for (auto it = clients_.begin(); it != clients_.end();) {
    Client& c = **it;
    if (!c.dead) {
      ++it;
      continue;
    }
    // Receive and Flush only mark a client dead and leave its socket open; End has already closed
    // it and set kNoSocket.
    if (c.socket != kNoSocket) CloseSocket(c.socket);
    if (c.stalled) {  // a stall that only the end of the connection ended
      longest_stall_ = std::max(longest_stall_,
                                std::chrono::duration_cast<Micros>(Clock::now() - c.stalled_since));
    }
    // A connection counts as open until this point, so WaitUntilDisconnected returns only after
    // the client has been removed.
    records_[c.number - 1].open = false;
    if (log_) log_("connection " + std::to_string(c.number) + " closed");
    it = clients_.erase(it);
    changed_.notify_all();
  }
}

// ---- what it saw -----------------------------------------------------------------------------

int Exchange::Accepted() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Counts connections since the start, closed ones included.
  return static_cast<int>(records_.size());
}

int Exchange::Open() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<int>(
      std::count_if(records_.begin(), records_.end(), [](const Record& r) { return r.open; }));
}

int Exchange::LoggedIn() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<int>(logins_.size());
}

Time Exchange::LoginAt(int i) const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Counts from 0 in order of login; an index out of range throws std::out_of_range.
  return logins_.at(static_cast<size_t>(i));
}

std::string Exchange::Received(int connection) const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (connection == kAll) {
    std::string all;
    for (const Record& r : records_) all += r.received;
    return all;
  }
  if (connection == kLatest) return records_.empty() ? std::string() : records_.back().received;
  // Numbers start at 1; one that was never given out yields an empty string.
  if (connection < 1 || static_cast<size_t>(connection) > records_.size()) return {};
  return records_[static_cast<size_t>(connection) - 1].received;
}

Exchange::Micros Exchange::LongestStall() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // A stall still going on is not included until it ends.
  return longest_stall_;
}

Exchange::Micros Exchange::LargestLag() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return largest_lag_;
}

bool Exchange::WaitUntilAccepted(int count, Millis timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  // The condition is tested before waiting, so connections accepted earlier count towards the
  // total.
  return changed_.wait_for(lock, timeout,
                           [&] { return records_.size() >= static_cast<size_t>(count); });
}

bool Exchange::WaitUntilLoggedIn(int count, Millis timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout,
                           [&] { return logins_.size() >= static_cast<size_t>(count); });
}

bool Exchange::WaitUntilReceived(std::string_view needle, Millis timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] {
    // Looks at the newest connection only, through all it has received, so text that came before
    // the call matches too.
    return !records_.empty() && records_.back().received.find(needle) != std::string::npos;
  });
}

bool Exchange::WaitUntilDisconnected(Millis timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  // Also about the newest connection; with none accepted yet it waits, and returns false at the
  // timeout.
  return changed_.wait_for(lock, timeout,
                           [&] { return !records_.empty() && !records_.back().open; });
}

}  // namespace dorvex::fake
