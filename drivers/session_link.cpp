#include "drivers/session_link.h"

#include <algorithm>
#include <chrono>

#include "platform/text.h"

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

SessionLink::SessionLink(SessionSettings settings, platform::NameLookup& lookup, SessionClock clock)
    : core_(std::move(settings), SeedFor(this)), lookup_(lookup), clock_(clock) {}

SessionLink::~SessionLink() { CloseSocket(); }

const platform::TcpSocket* SessionLink::SocketWhileOpen() const {
  return socket_.IsOpen() ? &socket_ : nullptr;
}

bool SessionLink::WantsWrite() const {
  return socket_.IsOpen() && (connecting_ || !core_.Output().empty());
}

void SessionLink::CloseSocket() {
  if (!socket_.IsOpen()) return;
  if (on_closing_) on_closing_(socket_);
  socket_.Close();
  connecting_ = false;
  intake_capped_ = false;
}

void SessionLink::Fail() {
  CloseSocket();
  core_.Closed(clock_());
}

void SessionLink::StartConnect(int lookup_wait_ms, int connect_wait_ms) {
  CloseSocket();
  const SessionSettings& s = core_.Settings();
  const auto port = static_cast<uint16_t>(static_cast<uint32_t>(s.port));
  uint32_t address = 0;
  if (s.host.empty() || port == 0 ||
      lookup_.Resolve(ToUtf8(s.host), lookup_wait_ms, address) != 0) {
    core_.ConnectFailed(clock_());  // no such host, or its lookup still running
    return;
  }
  if (socket_.Create() != platform::kSocketOk) {
    core_.ConnectFailed(clock_());
    return;
  }
  socket_.SetReceiveBuffer(kReceiveBufferBytes);
  if (on_new_) on_new_(socket_);
  int error = 0;
  Settle(socket_.Connect(address, port, connect_wait_ms, error));
}

void SessionLink::CheckConnect() {
  int error = 0;
  Settle(socket_.CheckConnect(error));
}

void SessionLink::Settle(platform::ConnectOutcome outcome) {
  connecting_ = outcome == platform::ConnectOutcome::kTimedOut;  // the core's deadline bounds it
  if (outcome == platform::ConnectOutcome::kConnected) {
    core_.ConnectSucceeded(clock_());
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
    const int e = socket_.Receive(scratch_.data(), scratch_.size(), got);
    if (e == platform::kSocketWouldBlock) return;
    if (e != platform::kSocketOk || got == 0) {
      Fail();  // an end of stream, a reset or another failure: the session is gone
      return;
    }
    core_.Received(std::string_view(scratch_.data(), got), clock_());
    taken += got;
  }
}

void SessionLink::Flush() {
  while (socket_.IsOpen() && !connecting_ && !core_.Output().empty()) {
    const std::string_view out = core_.Output();
    size_t sent = 0;
    const int e = socket_.SendSome(out.data(), out.size(), sent);
    if (e == platform::kSocketWouldBlock) return;
    if (e != platform::kSocketOk) {
      Fail();
      return;
    }
    core_.Sent(sent, clock_());
    if (sent < out.size()) return;  // the system is full for now
  }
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
