#include "telephony/ManagerSession.h"

#include <algorithm>
#include <stdexcept>

#include "telephony/MatchesPattern.h"

namespace dorvex {
namespace {

// The action terminator: with the line's own CR LF it puts 0D 0A 2E 0D 0A 0D 0A on the wire.
constexpr std::u16string_view kActionEnd = u"\r\n.\r\n";

void CheckOriginateLine(const std::u16string& line, const char* what) {
  if (!IsSafeHeaderLine(line)) {
    throw std::invalid_argument(
        std::string("Originate: the ") + what +
        " must not contain CR or LF or be longer than the exchange accepts");
  }
}

}  // namespace

bool IsSafeHeaderLine(std::u16string_view line) {
  return line.size() <= kMaxHeaderLine && line.find_first_of(u"\r\n") == std::u16string_view::npos;
}

ManagerSession::ManagerSession(SessionSettings settings, platform::NameLookup& lookup)
    : settings_(std::move(settings)), lookup_(lookup) {}

ManagerSession::~ManagerSession() = default;

std::unique_ptr<ManagerConnection> ManagerSession::NewConnection(int32_t lookup_wait_ms) {
  auto c = std::make_unique<ManagerConnection>();
  c->SetHost(settings_.host);
  c->SetPort(settings_.port);
  c->SetConnectTimeout(kConnectTimeoutMs);
  c->SetReadTimeout(kReadTimeoutMs);
  c->SetNameLookup(&lookup_, lookup_wait_ms);
  return c;
}

void ManagerSession::WriteLogin(ManagerConnection& connection) const {
  connection.WriteLines({u"Action: login", u"Username: " + settings_.login,
                         u"Secret: " + settings_.secret, kActionEnd});
}

bool ManagerSession::AwaitAcceptance(ManagerConnection& connection,
                                     const std::function<bool()>& give_up) {
  for (int attempt = 0; attempt < kLoginReadAttempts; ++attempt) {
    if (give_up && give_up()) return false;
    try {
      if (MatchesPattern(connection.ReadLn(), u"Authentication accepted")) return true;
    } catch (...) {
      // A time-out or a closed connection spends the attempt.
    }
  }
  return false;
}

std::unique_ptr<ManagerConnection> ManagerSession::ConnectAndLogIn(
    int32_t lookup_wait_ms, bool await_acceptance, bool& accepted,
    const std::function<bool()>& give_up) {
  accepted = false;
  auto c = NewConnection(lookup_wait_ms);
  try {
    c->Connect();
    if (c->Connected()) WriteLogin(*c);
  } catch (...) {
    return nullptr;  // unreachable, refused, or gone before the login went out
  }
  if (await_acceptance) accepted = AwaitAcceptance(*c, give_up);
  return c;
}

bool ManagerSession::LogIn() {
  connection_.reset();
  reader_.Reset();
  armed_ = drop_noticed_ = false;
  // A line break in a header value would let the caller add headers or whole actions.
  if (!IsSafeHeaderLine(u"Username: " + settings_.login) ||
      !IsSafeHeaderLine(u"Secret: " + settings_.secret)) {
    return false;
  }
  bool accepted = false;
  auto c = ConnectAndLogIn(kLogInLookupWaitMs, true, accepted, {});
  if (!accepted) return false;
  connection_ = std::move(c);
  armed_ = true;
  return true;
}

ManagerSession::WatchResult ManagerSession::Watch() {
  WatchResult result;
  if (!connection_) return result;
  try {
    std::vector<DialCall> calls;
    for (int iteration = 0; iteration < kWatchIterations;) {
      const auto readiness = connection_->Poll();
      if (readiness == ManagerConnection::Readiness::kGone) {
        NoticeDrop(result);
        return result;
      }
      if (readiness == ManagerConnection::Readiness::kWaiting) return result;
      calls.clear();
      if (reader_.Feed(connection_->ReadLn(), calls)) ++iteration;
      for (const DialCall& call : calls) {
        if (MatchesPattern(call.peer, settings_.extension) && FirstAnnouncement(call.linkedid)) {
          result.callers.push_back(call.caller);
        }
      }
    }
  } catch (...) {
    // Ends the step; what was found so far is still announced.
  }
  try {
    result.more_waiting = connection_->LineReady();
  } catch (...) {
    result.more_waiting = false;
  }
  return result;
}

void ManagerSession::NoticeDrop(WatchResult& result) {
  if (drop_noticed_) return;
  drop_noticed_ = true;
  reader_.Reset();  // the rest of an unfinished block will never come
  result.reconnect_now = armed_;
  armed_ = false;
}

bool ManagerSession::FirstAnnouncement(const std::u16string& linkedid) {
  if (linkedid.empty()) return true;  // nothing ties this event to another
  if (std::find(announced_.begin(), announced_.end(), linkedid) != announced_.end()) return false;
  announced_.push_back(linkedid);
  if (announced_.size() > kRememberedCalls) announced_.pop_front();
  return true;
}

bool ManagerSession::NeedsRedial() { return !Connected(); }

ManagerSession::Redial ManagerSession::Dial(bool after_drop, const std::function<bool()>& give_up) {
  Redial redial;
  redial.after_drop = after_drop;
  auto c = ConnectAndLogIn(kRedialLookupWaitMs, after_drop, redial.accepted, give_up);
  try {
    if (c && c->Connected()) redial.connection = std::move(c);
  } catch (...) {
    // Gone again: the next keep-alive tries again.
  }
  return redial;
}

void ManagerSession::Adopt(Redial redial) {
  reader_.Reset();  // a block begun on the old connection never completes
  drop_noticed_ = false;
  connection_ = std::move(redial.connection);
  // After a drop only an accepted login re-arms, so an exchange that takes the connection and
  // drops it again at once costs one attempt, then waits for the keep-alive.
  armed_ = connection_ && (!redial.after_drop || redial.accepted);
}

void ManagerSession::SendLogin() {
  if (connection_) WriteLogin(*connection_);
}

void ManagerSession::KeepAlive() {
  try {
    if (NeedsRedial()) {
      Adopt(Dial(false));
    } else {
      SendLogin();
    }
  } catch (...) {
    // The next tick, 10 s later, tries again.
  }
}

void ManagerSession::ReconnectAfterDrop() {
  try {
    Adopt(Dial(true));
  } catch (...) {
  }
}

ManagerSession::OriginateLines ManagerSession::MakeOriginateLines(std::u16string_view peer,
                                                                  std::u16string_view number,
                                                                  std::u16string_view context) {
  // A peer that names its channel technology ("PJSIP/101") is the whole channel; its caller ID
  // is the endpoint after the last "/". A bare peer is a SIP peer.
  const size_t slash = peer.rfind(u'/');
  const bool bare = slash == std::u16string_view::npos;
  OriginateLines lines;
  lines.channel =
      bare ? u"Channel: SIP/" + std::u16string(peer) : u"Channel: " + std::u16string(peer);
  lines.callerid = u"Callerid: " + std::u16string(bare ? peer : peer.substr(slash + 1));
  lines.context = u"Context: " + std::u16string(context);
  lines.exten = u"Exten: " + std::u16string(number);
  CheckOriginateLine(lines.channel, "peer (parameter 1)");
  CheckOriginateLine(lines.callerid, "peer (parameter 1)");
  CheckOriginateLine(lines.exten, "number (parameter 2)");
  CheckOriginateLine(lines.context, "context (parameter 3)");
  return lines;
}

void ManagerSession::Originate(std::u16string_view peer, std::u16string_view number,
                               std::u16string_view context) {
  // Checked before anything is written, so a refused call leaves nothing half-sent.
  const OriginateLines lines = MakeOriginateLines(peer, number, context);
  if (!connection_) throw ConnectionError(ConnectionError::Kind::kNotConnected);
  // Async: without it the exchange runs the call inside this session and sends it nothing,
  // incoming calls included, until the first leg has answered or given up.
  connection_->WriteLines({u"Action: Originate", lines.channel, lines.context, lines.exten,
                           u"Priority: 1", lines.callerid, u"Async: true", kActionEnd});
}

bool ManagerSession::Connected() {
  try {
    return connection_ && connection_->Connected();
  } catch (...) {
    return false;
  }
}

const platform::TcpSocket* ManagerSession::SocketWhileOpen() const {
  return connection_ ? connection_->SocketWhileOpen() : nullptr;
}

}  // namespace dorvex
