/*
 * Runs a select loop on one thread that accepts connections, feeds what a client sends to that
 * connection's ExchangeSession and writes back what the session returns. Deliver appends that
 * output to a per-client buffer, and Flush hands the system as much of it as it will take. The
 * client list belongs to the serving thread; other threads leave their requests in atomics or
 * behind a mutex, and the loop picks them up on its next turn. Listen has to succeed before Serve
 * or Start.
 */
#include "tools/fake_exchange/exchange_server.h"

#include <chrono>
#include <cstring>

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace dorvex::fake {

namespace {

#if defined(_WIN32)
using Socket = SOCKET;
const Socket kNoSocket = INVALID_SOCKET;
constexpr int kSendFlags = 0;
void CloseSocket(Socket s) { closesocket(s); }
int LastError() { return WSAGetLastError(); }
bool WouldBlock(int e) { return e == WSAEWOULDBLOCK; }
void MakeNonBlocking(Socket s) {
  u_long on = 1;
  ioctlsocket(s, FIONBIO, &on);
}
struct WinsockUser {
  WinsockUser() {
    WSADATA d;
    WSAStartup(MAKEWORD(2, 2), &d);
  }
  ~WinsockUser() { WSACleanup(); }
};
#else
using Socket = int;
const Socket kNoSocket = -1;
// In a test's process the exchange shares the host's SIGPIPE disposition, which stays default.
constexpr int kSendFlags = MSG_NOSIGNAL;
void CloseSocket(Socket s) { close(s); }
int LastError() { return errno; }
// EINTR counts as "try again": the data stays where it is and the next turn of the loop retries.
bool WouldBlock(int e) { return e == EAGAIN || e == EWOULDBLOCK || e == EINTR; }
void MakeNonBlocking(Socket s) { fcntl(s, F_SETFL, fcntl(s, F_GETFL) | O_NONBLOCK); }
#endif

Socket AsSocket(std::uintptr_t s) { return static_cast<Socket>(s); }
std::uintptr_t FromSocket(Socket s) { return static_cast<std::uintptr_t>(s); }

}  // namespace

// One open connection. Accept fills it by position, so a field added or moved here must be matched
// there. A client to be dropped is only marked dead and leaves the list at the end of the turn,
// which keeps loops over clients_ valid.
struct ExchangeServer::Client {
  Socket socket;
  int number;
  ExchangeSession session;
  std::string out;
  bool close_after_flush = false;
  bool dead = false;
};

ExchangeServer::ExchangeServer(ExchangeOptions options, Log log)
    : options_(std::move(options)), log_(std::move(log)), listener_(FromSocket(kNoSocket)) {
#if defined(_WIN32)
  static WinsockUser winsock;
#endif
}

// The thread is joined first, because it uses these sockets until it ends.
ExchangeServer::~ExchangeServer() {
  Stop();
  for (auto& c : clients_) CloseSocket(c->socket);
  if (AsSocket(listener_) != kNoSocket) CloseSocket(AsSocket(listener_));
}

bool ExchangeServer::Listen(uint16_t port, std::string* error) {
  Socket s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == kNoSocket) {
    *error = "socket() failed, error " + std::to_string(LastError());
    return false;
  }
  int on = 1;
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&on), sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s, 16) != 0) {
    *error = "cannot listen on 127.0.0.1:" + std::to_string(port) + ", error " +
             std::to_string(LastError());
    // The error number is already in the text by now; closing first could overwrite it.
    CloseSocket(s);
    return false;
  }
  // Port 0 lets the system choose, so the real number is read back from the socket.
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  // A connection select reported may be gone by the time accept runs; a blocking listener would
  // then stall every client.
  MakeNonBlocking(s);
  listener_ = FromSocket(s);
  return true;
}

void ExchangeServer::Accept() {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  Socket s = accept(AsSocket(listener_), reinterpret_cast<sockaddr*>(&a), &len);
  if (s == kNoSocket) return;
  MakeNonBlocking(s);
  int on = 1;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
  int number = ++accepted_;
  ++open_;
  // Channel numbers start 100 apart, so connection 1 begins at 1 and connection 3 at 201. Names
  // from two sessions stay distinct while each draws no more than 100.
  auto c = std::unique_ptr<Client>(
      new Client{s, number, ExchangeSession(options_, 1 + 100 * (number - 1)), {}, false, false});
  if (log_) {
    log_("connection " + std::to_string(number) +
         " from 127.0.0.1:" + std::to_string(ntohs(a.sin_port)));
  }
  c->out = std::string(ExchangeSession::kGreeting);
  Flush(*c);
  clients_.push_back(std::move(c));
}

// Sends until the buffer is empty or the system takes no more; the remainder waits for select to
// report room. A requested close takes effect once the last byte is handed over, so a final answer
// is not cut off.
void ExchangeServer::Flush(Client& c) {
  while (!c.out.empty() && !c.dead) {
    int n = send(c.socket, c.out.data(), static_cast<int>(c.out.size()), kSendFlags);
    if (n > 0) {
      c.out.erase(0, static_cast<size_t>(n));
    } else if (n < 0 && WouldBlock(LastError())) {
      return;
    } else {
      c.dead = true;
    }
  }
  if (c.out.empty() && c.close_after_flush) c.dead = true;
}

void ExchangeServer::Deliver(Client& c, SessionOutput o) {
  if (log_) {
    for (const auto& line : o.log) log_(line);
  }
  c.out += o.to_send;
  c.close_after_flush = c.close_after_flush || o.close;
  Flush(c);
}

void ExchangeServer::RingExtension(std::string caller, std::string callee) {
  std::lock_guard<std::mutex> lock(rings_mutex_);
  rings_.emplace_back(std::move(caller), std::move(callee));
}

void ExchangeServer::Serve(const std::function<bool()>& should_stop, double seconds) {
  const auto start = Clock::now();
  while (!(should_stop && should_stop())) {
    if (seconds > 0 && std::chrono::duration<double>(Clock::now() - start).count() >= seconds) {
      break;
    }
    // The exchange clears the flag as it reads it, so one request closes once. Connections
    // accepted later in this turn survive.
    if (close_all_.exchange(false)) {
      for (auto& c : clients_) c->dead = true;
    }
    fd_set rd, wr;
    FD_ZERO(&rd);
    FD_ZERO(&wr);
    Socket top = AsSocket(listener_);
    FD_SET(AsSocket(listener_), &rd);
    for (auto& c : clients_) {
      FD_SET(c->socket, &rd);
      // Room is asked for only while output waits; an idle socket is nearly always writable and
      // would make select return at once.
      if (!c->out.empty()) FD_SET(c->socket, &wr);
      if (c->socket > top) top = c->socket;
    }
    // Nothing wakes select for a stop, a ring or a timed answer, so these can be up to about 20 ms
    // late.
    timeval tv{0, 20 * 1000};
    int ready = select(static_cast<int>(top) + 1, &rd, &wr, nullptr, &tv);
    if (ready < 0) continue;
    if (FD_ISSET(AsSocket(listener_), &rd)) Accept();
    const Time now = Clock::now();
    std::vector<std::pair<std::string, std::string>> rings;
    {
      std::lock_guard<std::mutex> lock(rings_mutex_);
      // Swapping keeps the lock short, and the whole batch then goes to each live session in this
      // turn.
      rings.swap(rings_);
    }
    for (auto& c : clients_) {
      if (FD_ISSET(c->socket, &wr)) Flush(*c);
      if (!c->dead && FD_ISSET(c->socket, &rd)) {
        char buf[4096];
        int n = recv(c->socket, buf, sizeof buf, 0);
        if (n > 0) {
          {
            std::lock_guard<std::mutex> lock(received_mutex_);
            received_.append(buf, static_cast<size_t>(n));
          }
          Deliver(*c, c->session.Feed(std::string_view(buf, static_cast<size_t>(n)), now));
        } else if (n == 0 || !WouldBlock(LastError())) {
          // Zero bytes means the client closed its side; would-block is no reason to drop it.
          c->dead = true;
        }
      }
      if (c->dead) continue;
      // Runs even when nothing arrived, since answers also fall due by time alone.
      Deliver(*c, c->session.Advance(now));
      for (const auto& [caller, callee] : rings) {
        Deliver(*c, c->session.RingExtension(caller, callee, now));
      }
    }
    for (size_t i = 0; i < clients_.size();) {
      if (clients_[i]->dead) {
        if (log_) log_("connection " + std::to_string(clients_[i]->number) + " closed");
        CloseSocket(clients_[i]->socket);
        clients_.erase(clients_.begin() + static_cast<std::ptrdiff_t>(i));
        --open_;
      } else {
        ++i;
      }
    }
  }
}

void ExchangeServer::Start() {
  stop_ = false;
  thread_ = std::thread([this] { Serve([this] { return stop_.load(); }, 0); });
}

// Ends the thread made by Start; a Serve called directly watches its own should_stop instead. A
// second call does nothing more.
void ExchangeServer::Stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

std::string ExchangeServer::Received() const {
  std::lock_guard<std::mutex> lock(received_mutex_);
  return received_;
}

}  // namespace dorvex::fake
