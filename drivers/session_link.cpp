#include "drivers/session_link.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "base/text.h"

namespace dorvex {
namespace {

// The exchange streams events while the client may not read for seconds; the exchange drops a
// client whose window stays closed, so the system has to hold a burst for us.
constexpr int kReceiveBufferBytes = 1024 * 1024;
constexpr size_t kScratchBytes = 64 * 1024;
// The initialisation never waits longer than this in real time, whatever the session's clock
// says (a test's clock may stand still): the connect's 100 ms and the login's second, and some.
constexpr auto kLogInRealBound = std::chrono::milliseconds(1500);

uint64_t SeedFor(const void* self) {
  const auto t = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  return t ^ (reinterpret_cast<uintptr_t>(self) * 0x9E3779B97F4A7C15ull);
}

}  // namespace

SessionLink::SessionLink(SessionSettings settings, const ExchangeAddress& address,
                         platform::NameLookup& lookup, SessionClock clock, UtcClock utc)
    : core_(std::move(settings), SeedFor(this)), lookup_(lookup), clock_(clock) {
  core_.SetUtcClock(utc);
  start_transport_ = address.tls ? &StartTlsTransport : &StartPlainTransport;
  tls_peer_.host = ToUtf8(core_.Settings().host);
  tls_peer_.pinned = address.pinned;
  tls_peer_.sha256 = address.sha256;
}

SessionLink::~SessionLink() { CloseSocket(); }

const platform::TcpSocket* SessionLink::SocketWhileOpen() const {
  return socket_.IsOpen() ? &socket_ : nullptr;
}

bool SessionLink::WantsWrite() const {
  if (!socket_.IsOpen()) return false;
  if (connecting_) return true;
  return transport_ && transport_->WantsWrite();
}

void SessionLink::CloseSocket() {
  if (!socket_.IsOpen()) return;
  if (on_closing_) on_closing_(socket_);
  socket_.Close();
  connecting_ = false;
  intake_capped_ = false;
  if (transport_) {
    if (const Error why = transport_->SetUpFailure(); why != Error::kOk) tls_failure_ = why;
    transport_.reset();
  }
}

void SessionLink::Fail() {
  CloseSocket();
  core_.Closed(clock_());
}

void SessionLink::StartConnect(int lookup_wait_ms, int connect_wait_ms) {
  CloseSocket();
  tls_failure_ = Error::kOk;
  const SessionSettings& s = core_.Settings();
  const auto port = static_cast<uint16_t>(static_cast<uint32_t>(s.port));
  if (s.host.empty() || port == 0 ||
      lookup_.Resolve(ToUtf8(s.host), lookup_wait_ms, addresses_) != Error::kOk) {
    core_.ConnectFailed(clock_());  // no such host, or its lookup still running
    return;
  }
  size_t first = 0;
  if (has_connected_) {
    const auto last = std::find(addresses_.begin(), addresses_.end(), last_connected_);
    if (last != addresses_.end()) first = static_cast<size_t>(last - addresses_.begin());
  }
  first = (first + attempts_since_connected_++) % addresses_.size();
  std::rotate(addresses_.begin(), addresses_.begin() + static_cast<ptrdiff_t>(first),
              addresses_.end());
  next_address_ = 0;
  connect_end_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(connect_wait_ms);
  if (!ConnectNext()) core_.ConnectFailed(clock_());
}

bool SessionLink::ConnectNext() {
  const auto port = static_cast<uint16_t>(static_cast<uint32_t>(core_.Settings().port));
  while (next_address_ < addresses_.size()) {
    CloseSocket();
    const platform::IpAddress& address = addresses_[next_address_];
    const size_t left = addresses_.size() - next_address_++;
    if (socket_.Create(address.family) != Error::kOk) continue;
    socket_.SetReceiveBuffer(kReceiveBufferBytes);
    if (on_new_) on_new_(socket_);
    // Each address but the last gets an even share of the time left, so that one that never
    // answers leaves the others theirs.
    const auto remaining = std::chrono::ceil<std::chrono::milliseconds>(
        connect_end_ - std::chrono::steady_clock::now());
    const int wait =
        static_cast<int>(std::max<int64_t>(0, remaining.count()) / static_cast<int64_t>(left));
    Error error = Error::kOk;
    const platform::ConnectOutcome outcome = socket_.Connect(address, port, wait, error);
    if (outcome == platform::ConnectOutcome::kFailed) continue;
    if (outcome == platform::ConnectOutcome::kTimedOut && left > 1 && wait > 0) continue;
    Settle(outcome);
    return true;
  }
  CloseSocket();
  return false;
}

void SessionLink::CheckConnect() {
  Error error = Error::kOk;
  const platform::ConnectOutcome outcome = socket_.CheckConnect(error);
  // A refused address gives way to the next one; the core's deadline bounds them all.
  if (outcome == platform::ConnectOutcome::kFailed && next_address_ < addresses_.size()) {
    connect_end_ = std::chrono::steady_clock::now();
    if (ConnectNext()) return;
    core_.ConnectFailed(clock_());
    return;
  }
  Settle(outcome);
}

void SessionLink::Settle(platform::ConnectOutcome outcome) {
  connecting_ = outcome == platform::ConnectOutcome::kTimedOut;  // the core's deadline bounds it
  if (outcome == platform::ConnectOutcome::kConnected) {
    if (next_address_ > 0 && next_address_ <= addresses_.size()) {
      last_connected_ = addresses_[next_address_ - 1];
      has_connected_ = true;
      attempts_since_connected_ = 0;
    }
    Error why = Error::kOk;
    transport_ = start_transport_(socket_, core_, clock_, tls_peer_, why);
    if (!transport_) {
      tls_failure_ = why;
      CloseSocket();
      core_.ConnectFailed(clock_());
      return;
    }
    // The login's bounds count from here: a handshake that takes long spends them.
    core_.ConnectSucceeded(clock_());
    if (!transport_->Begin()) Fail();
  } else if (outcome == platform::ConnectOutcome::kFailed) {
    CloseSocket();
    core_.ConnectFailed(clock_());
  }
}

void SessionLink::Service() {
  if (!socket_.IsOpen()) return;
  if (connecting_) {
    CheckConnect();
    if (connecting_ || !socket_.IsOpen()) return;
  }
  if (scratch_.empty()) scratch_.resize(kScratchBytes);
  intake_capped_ = false;
  size_t taken = 0;
  // Read until the socket has nothing more: an end of stream or a reset right behind data is
  // found here, not left to a notice that the reads may have used up.
  while (socket_.IsOpen()) {
    if (!core_.WantsInput() || taken >= kMaxIntakeBytes) {
      intake_capped_ = true;
      return;
    }
    size_t got = 0;
    const Error e = socket_.Receive(scratch_.data(), scratch_.size(), got);
    if (e == Error::kWouldBlock) return;
    if (e != Error::kOk || got == 0) {
      transport_->StreamEnded();
      Fail();  // an end of stream, a reset or another failure: the session is gone
      return;
    }
    if (!transport_->TakeIn(std::string_view(scratch_.data(), got))) {
      Fail();
      return;
    }
    taken += got;
  }
}

void SessionLink::Flush() {
  if (connecting_ || !transport_) return;
  if (!transport_->Flush()) Fail();
}

void SessionLink::CarryOutRequests(int lookup_wait_ms, int connect_wait_ms) {
  // A failed connect may at once ask for the next step; each step is a state change, so this
  // ends within a few rounds.
  for (int round = 0; round < 4; ++round) {
    const SessionCore::Requests r = core_.TakeRequests();
    if (r.close) CloseSocket();
    if (!r.connect) return;
    StartConnect(lookup_wait_ms, connect_wait_ms);
  }
}

bool SessionLink::Turn() {
  const bool more_lines = core_.Work(clock_());
  core_.Advance(clock_());
  CarryOutRequests(reconnect_lookup_wait_ms_, 0);
  Flush();
  return more_lines || intake_capped_;
}

bool SessionLink::Readable() {
  Service();
  return Turn();
}

bool SessionLink::Writable() {
  if (connecting_) Service();  // a connect has finished: what came with it is taken in too
  return Turn();
}

bool SessionLink::DeadlineReached() { return Turn(); }

Error SessionLink::Originate(std::u16string_view peer, std::u16string_view number,
                             std::u16string_view context) {
  return core_.Originate(peer, number, context, clock_());
}

Error SessionLink::Call(std::u16string_view peer, std::u16string_view number,
                        std::u16string_view context, std::string& request_id) {
  return core_.Call(peer, number, context, clock_(), request_id);
}

bool SessionLink::LogIn() {
  const auto real_end = std::chrono::steady_clock::now() + kLogInRealBound;
  if (!core_.Start(clock_())) return false;
  CarryOutRequests(kLogInLookupWaitMs, static_cast<int>(SessionCore::kConnectTimeout.count()));
  while (!core_.Ended() && !core_.LoggedIn()) {
    Flush();
    if (socket_.IsOpen() && !connecting_) {
      const Millis left = core_.NextDeadline() - clock_();
      bool ready = false;
      socket_.WaitReadable(static_cast<int>(std::clamp<int64_t>(left.count(), 1, 10)), ready);
      if (ready) Service();
    }
    core_.Work(clock_());
    core_.Advance(clock_());
    CarryOutRequests(kLogInLookupWaitMs, static_cast<int>(SessionCore::kConnectTimeout.count()));
    if (std::chrono::steady_clock::now() >= real_end) break;
  }
  if (!core_.LoggedIn()) {
    CloseSocket();
    return false;
  }
  Flush();
  return true;
}

}  // namespace dorvex
