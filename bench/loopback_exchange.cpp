/*
 * Runs an exchange on one thread: Loop polls the listener, an eventfd and the client sockets, and
 * alone touches clients_ while it runs. Received bytes go from Receive through the client's
 * session to Take, which queues the answer, and Flush, which sends what the system accepts. Ring,
 * Write, Drop and SetReading hand Loop a closure through Run and block until its output has left
 * the queues. Commands, results and login records pass between the threads under mutex_.
 */
#include "loopback_exchange.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <string_view>

namespace dorvex::bench {

// `out` is emptied only when all of it was sent or given up, so an empty `out` means nothing is
// pending. Loop relies on that to close clients and to finish commands.
struct LoopbackExchange::Client {
  explicit Client(int f, const fake::ExchangeOptions& options) : fd(f), session(options) {}
  int fd;
  fake::ExchangeSession session;
  std::string out;  // not yet taken by the system, from `sent` on
  size_t sent = 0;
  bool close_when_sent = false;
  std::string carry;          // the end of the last read, so a request split there is still counted
  bool owes_command = false;  // `out` holds bytes of the running command
};

namespace {

constexpr std::string_view kLoginAction = "Action: login";

size_t Lines(std::string_view bytes) { return std::count(bytes.begin(), bytes.end(), '\n'); }

}  // namespace

LoopbackExchange::LoopbackExchange(fake::ExchangeOptions options) : options_(std::move(options)) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  // The port stays 0, so bind picks a free one and getsockname writes it back into `a`.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof a;
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listener_, 128) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &length) != 0) {
    throw std::runtime_error("the loopback exchange cannot listen");
  }
  port_ = ntohs(a.sin_port);
  wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  // Started last, because Loop uses the listener and the eventfd at once.
  thread_ = std::thread([this] { Loop(); });
}

// The write ends a poll that may have no timeout. The sockets are closed after the join, since
// until then the loop may be using them. No Run may be waiting: on stop_ the loop returns without
// completing a command.
LoopbackExchange::~LoopbackExchange() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  const uint64_t one = 1;
  (void)!::write(wake_, &one, sizeof one);
  thread_.join();
  for (auto& c : clients_) ::close(c->fd);
  ::close(listener_);
  ::close(wake_);
}

// Must not be called from the loop's thread, which would then wait for itself. The result is
// copied under the lock, before another command can reset it.
LoopbackExchange::Sent LoopbackExchange::Run(Command command) {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [&] { return commands_.empty() && !command_done_; });
  commands_.push_back(std::move(command));
  const uint64_t one = 1;
  (void)!::write(wake_, &one, sizeof one);
  changed_.wait(lock, [&] { return command_done_; });
  command_done_ = false;
  changed_.notify_all();
  return result_;
}

LoopbackExchange::Sent LoopbackExchange::Ring(const std::string& caller,
                                              const std::string& callee) {
  return Run([this, caller, callee] {
    for (auto& c : clients_) {
      if (c->session.Authenticated()) {
        Take(*c, c->session.RingExtension(caller, callee, Clock::now()), true);
      }
    }
  });
}

LoopbackExchange::Sent LoopbackExchange::Write(std::string bytes) {
  return Run([this, bytes = std::move(bytes)] {
    // One pass copies the bytes for the sessions and a second sends them, so the clock can be
    // restarted in between. The pointers hold because the command leaves clients_ unchanged.
    std::vector<std::pair<Client*, fake::SessionOutput>> outs;
    for (auto& c : clients_) {
      if (!c->session.Authenticated()) continue;
      outs.emplace_back(c.get(), fake::SessionOutput{});
      outs.back().second.to_send = bytes;
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      result_.started = result_.writing = result_.handed = Clock::now();  // not the copies
    }
    for (auto& [c, out] : outs) Take(*c, std::move(out), true);
  });
}

LoopbackExchange::Sent LoopbackExchange::Drop(bool reset) {
  return Run([this, reset] {
    for (auto& c : clients_) Close(*c, reset);
    clients_.clear();
    std::lock_guard<std::mutex> lock(mutex_);
    // Nothing passes through Take here, so `lines` stays 0 and the time is set by hand, after the
    // last socket was closed.
    result_.handed = Clock::now();
  });
}

// Going through Run keeps reading_ on the loop's thread. The command completes on the loop's next
// turn, just before the poll set is built from the new value.
void LoopbackExchange::SetReading(bool reading) {
  Run([this, reading] { reading_ = reading; });
}

size_t LoopbackExchange::Logins() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return logins_.size();
}

Clock::time_point LoopbackExchange::LoginAt(size_t i) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return logins_.at(i);
}

bool LoopbackExchange::AwaitLogins(size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return logins_.size() >= count; });
}

size_t LoopbackExchange::LoginRequests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return login_requests_;
}

void LoopbackExchange::Take(Client& c, fake::SessionOutput out, bool for_command) {
  if (for_command && !out.to_send.empty()) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The first session to write sets the time, later ones add their lines: two sessions with 5
    // lines each give 10.
    if (result_.lines == 0) result_.writing = Clock::now();
    result_.lines += Lines(out.to_send);
    c.owes_command = true;
  }
  // Bytes still waiting go first: new ones are appended behind them, so the order on the wire
  // holds.
  if (c.out.empty()) {
    c.out = std::move(out.to_send);  // a flood is not copied again
  } else {
    c.out.append(out.to_send);
  }
  c.close_when_sent = c.close_when_sent || out.close;
  Flush(c);
}

// Stops when the socket's buffer is full and resumes on POLLOUT. If the system takes 600 of 1000
// bytes, `sent` is 600, the next send reports EAGAIN, and the next call starts at byte 600.
// MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE.
void LoopbackExchange::Flush(Client& c) {
  while (c.sent < c.out.size()) {
    const ssize_t n = ::send(c.fd, c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL);
    if (n <= 0) {
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      c.close_when_sent = true;  // the client is gone: drop what is left
      break;
    }
    c.sent += static_cast<size_t>(n);
  }
  c.out.clear();
  c.sent = 0;
  if (c.owes_command) {
    c.owes_command = false;
    std::lock_guard<std::mutex> lock(mutex_);
    // With several sessions each overwrites the time, so the last to finish stands.
    result_.handed = Clock::now();
  }
}

void LoopbackExchange::Close(Client& c, bool reset) {
  if (reset) {
    // Lingering for zero seconds makes close discard unsent data and send a reset.
    const linger l{1, 0};
    ::setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  } else {
    // Unread bytes at close would turn the orderly close into a reset.
    char buf[4096];
    while (::recv(c.fd, buf, sizeof buf, 0) > 0) {
    }
    ::shutdown(c.fd, SHUT_WR);
  }
  ::close(c.fd);
  // Marks the client for removal by Loop.
  c.fd = -1;
}

void LoopbackExchange::Accept() {
  for (;;) {
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    clients_.push_back(std::make_unique<Client>(fd, options_));
    fake::SessionOutput greeting;
    greeting.to_send = std::string(fake::ExchangeSession::kGreeting);
    Take(*clients_.back(), std::move(greeting), false);
  }
}

void LoopbackExchange::Receive(Client& c) {
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      c.close_when_sent = true;  // the client closed or reset: nothing more for it
      c.out.clear();
      c.sent = 0;
      return;
    }
    if (n < 0) return;
    const auto now = Clock::now();
    const std::string_view bytes(buf, static_cast<size_t>(n));
    std::string seen = c.carry;
    seen.append(bytes);
    size_t requests = 0;
    for (size_t at = seen.find(kLoginAction); at != std::string::npos;
         at = seen.find(kLoginAction, at + 1)) {
      ++requests;
    }
    // Keeps at most 12 bytes, one fewer than the 13 of kLoginAction. A request split as "Action:
    // lo" and "gin" is found on the next read, while a whole one cannot fit in the carry and be
    // counted twice.
    c.carry = seen.substr(seen.size() - std::min(seen.size(), kLoginAction.size() - 1));
    const bool was_in = c.session.Authenticated();
    fake::SessionOutput out = c.session.Feed(bytes, now);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      login_requests_ += requests;
      // Only the step from logged out to logged in is recorded, with the time the bytes were read;
      // a keep-alive login raises login_requests_ alone.
      if (!was_in && c.session.Authenticated()) logins_.push_back(now);
    }
    changed_.notify_all();
    // Called with the mutex released, since Flush may lock it and it is not recursive.
    Take(c, std::move(out), false);
  }
}

void LoopbackExchange::Loop() {
  bool in_flight = false;
  for (;;) {
    // Run what became due: a first leg that answered, the end of a hold.
    auto now = Clock::now();
    // -1 lets poll wait without limit when no session has anything due; otherwise the nearest due
    // time wins. Rounding up matters: 2.3 ms becomes 3, where 2 would wake the loop too early and
    // have it poll again.
    int timeout_ms = -1;
    for (auto& c : clients_) {
      if (auto due = c->session.NextDue(); due && *due <= now) {
        Take(*c, c->session.Advance(now), false);
      }
      if (auto due = c->session.NextDue()) {
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(*due - now).count();
        const int wait = static_cast<int>(std::max<int64_t>(0, ms));
        timeout_ms = timeout_ms < 0 ? wait : std::min(timeout_ms, wait);
      }
    }
    // Close what is done with.
    for (auto& c : clients_) {
      if (c->close_when_sent && c->out.empty()) Close(*c, false);
    }
    clients_.erase(std::remove_if(clients_.begin(), clients_.end(),
                                  [](const std::unique_ptr<Client>& c) { return c->fd < 0; }),
                   clients_.end());
    // A command is done once the system has taken all it wrote.
    const bool all_sent =
        std::all_of(clients_.begin(), clients_.end(),
                    [](const std::unique_ptr<Client>& c) { return c->out.empty(); });
    if (in_flight && all_sent) {
      in_flight = false;
      std::lock_guard<std::mutex> lock(mutex_);
      command_done_ = true;
      changed_.notify_all();
    }

    std::vector<pollfd> fds;
    fds.push_back({listener_, POLLIN, 0});
    fds.push_back({wake_, POLLIN, 0});
    for (auto& c : clients_) {
      // Even with no events asked for, poll reports errors and hang-ups. POLLOUT is asked for only
      // while bytes wait, as a writable socket would otherwise end each poll at once.
      const short in = reading_ ? POLLIN : 0;
      fds.push_back({c->fd, static_cast<short>(in | (c->out.empty() ? 0 : POLLOUT)), 0});
    }
    ::poll(fds.data(), fds.size(), timeout_ms);

    if (fds[1].revents) {
      // Reading resets the eventfd to 0; left unread, it would keep ending the poll.
      uint64_t count = 0;
      (void)!::read(wake_, &count, sizeof count);
      Command command;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stop_) return;
        if (!in_flight && !commands_.empty()) {
          command = std::move(commands_.front());
          commands_.pop_front();
          result_ = Sent{};
          result_.started = result_.writing = result_.handed = Clock::now();
        }
      }
      if (command) {
        in_flight = true;
        // Runs with the mutex released, because the commands lock it themselves.
        command();
      }
    }
    // Clients accepted or dropped by a command are not in `fds`: only those polled are served.
    const size_t polled = fds.size() - 2;
    // fds[i + 2] belongs to clients_[i], after the listener and the eventfd. Accept comes last, so
    // new clients wait for the next poll.
    for (size_t i = 0; i < polled && i < clients_.size(); ++i) {
      Client& c = *clients_[i];
      if (c.fd != fds[i + 2].fd) break;
      // A reset is taken even while not reading: the client is gone.
      if (fds[i + 2].revents & (POLLIN | POLLERR | POLLHUP)) Receive(c);
      if (fds[i + 2].revents & POLLOUT) Flush(c);
    }
    if (fds[0].revents & POLLIN) Accept();
  }
}

}  // namespace dorvex::bench
