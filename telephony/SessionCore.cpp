#include "telephony/SessionCore.h"

#include <algorithm>
#include <cstdio>

#include "base/text.h"

namespace dorvex {
namespace {

constexpr std::string_view kAccepted = "Authentication accepted";
constexpr std::string_view kGreetingPrefix = "Asterisk Call Manager/";

// A line as the exchange reads it: US-ASCII, anything above 7F as '?', then CR LF.
void AppendLine(std::string& out, std::u16string_view text) {
  for (char16_t c : text) out.push_back(c > 0x7F ? '?' : static_cast<char>(c));
  out += "\r\n";
}

int64_t NoUtcClock() { return 0; }

uint64_t NextRandom(uint64_t& state) {  // splitmix64
  uint64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

}  // namespace

bool IsSafeHeaderLine(std::u16string_view line) {
  return line.size() <= kMaxHeaderLine && line.find_first_of(u"\r\n") == std::u16string_view::npos;
}

Error MakeOriginateLines(std::u16string_view peer, std::u16string_view number,
                         std::u16string_view context, OriginateLines& out) {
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
  if (!IsSafeHeaderLine(lines.channel) || !IsSafeHeaderLine(lines.callerid)) return Error::kBadPeer;
  if (!IsSafeHeaderLine(lines.exten)) return Error::kBadNumber;
  if (!IsSafeHeaderLine(lines.context)) return Error::kBadContext;
  out = std::move(lines);
  return Error::kOk;
}

SessionCore::SessionCore(SessionSettings settings, uint64_t seed)
    : settings_(std::move(settings)), random_(seed), extension_(settings_.extension) {
  // The tag comes from its own copy of the seed: the gaps' sequence is the same with or
  // without it.
  uint64_t tag_state = seed ^ 0x6A09E667F3BCC909ull;
  char tag[9];
  std::snprintf(tag, sizeof tag, "%08x", static_cast<unsigned>(NextRandom(tag_state)));
  id_tag_ = tag;
  // An action ends with its empty line: no lone "." after it, which the exchange would take for
  // a malformed request and report to every manager session.
  AppendLine(login_bytes_, u"Action: login");
  AppendLine(login_bytes_, u"Username: " + settings_.login);
  AppendLine(login_bytes_, u"Secret: " + settings_.secret);
  login_bytes_ += "\r\n";
}

SessionCore::~SessionCore() = default;

bool SessionCore::Start(Millis now) {
  // A line break in a header value would let the caller add headers or whole actions.
  if (!IsSafeHeaderLine(u"Username: " + settings_.login) ||
      !IsSafeHeaderLine(u"Secret: " + settings_.secret)) {
    ended_ = true;
    return false;
  }
  first_attempt_ = true;
  BeginAttempt(now);
  return true;
}

void SessionCore::BeginAttempt(Millis now) {
  ClearConnection();
  state_ = State::kConnecting;
  requests_.connect = true;
  connect_deadline_ = now + kConnectTimeout;
}

void SessionCore::ClearConnection() {
  input_.Clear();
  reader_.Reset();
  output_.clear();
  output_start_ = 0;
  closing_ = false;
}

void SessionCore::ConnectSucceeded(Millis now) {
  if (state_ != State::kConnecting) return;
  state_ = State::kAwaitingLogin;
  login_attempts_ = 0;
  login_line_deadline_ = now + kLoginLineWait;
  greeting_due_ = true;
  Queue(login_bytes_, now);
}

void SessionCore::ConnectFailed(Millis now) {
  if (state_ == State::kConnecting) AttemptFailed(now);
}

void SessionCore::AttemptFailed(Millis now) {
  requests_.close = true;
  requests_.connect = false;
  ClearConnection();
  state_ = State::kDown;
  if (first_attempt_) {
    ended_ = true;  // the initialisation reports it; nothing retries
    return;
  }
  ScheduleRetry(now);
}

void SessionCore::Accepted(Millis now) {
  state_ = State::kLoggedIn;
  const bool after_drop = !first_attempt_;
  first_attempt_ = false;
  if (after_drop && journal_) Resync(now);
  quick_retries_ = late_retries_ = 0;
  keep_alive_at_ = now + KeepAliveGap();
}

void SessionCore::Drop(Millis now) {
  // The one attempt at once: a session that was logged in is tried again before anything else.
  requests_.close = true;
  down_since_ = now;
  quick_retries_ = late_retries_ = 0;
  BeginAttempt(now);
}

void SessionCore::ScheduleRetry(Millis now) {
  Millis gap;
  if (now - down_since_ < kQuickRetriesFor) {
    static constexpr Millis kQuick[] = {Millis(500), Millis(1000), Millis(1600)};
    gap = Vary(kQuick[std::min(quick_retries_++, 2)], 25);
  } else if (late_retries_ < 2) {
    gap = Vary(late_retries_++ == 0 ? Millis(4000) : Millis(8000), 25);
  } else {
    gap = Vary(kSteadyRetryGap, 16);  // 10 to 14 s: never two attempts within 10 s
  }
  retry_at_ = now + gap;
}

Millis SessionCore::Vary(Millis planned, int percent) {
  const int64_t spread = planned.count() * percent / 100;
  const auto offset =
      static_cast<int64_t>(NextRandom(random_) % static_cast<uint64_t>(2 * spread + 1));
  return Millis(planned.count() - spread + offset);
}

Millis SessionCore::KeepAliveGap() {
  const auto range = static_cast<uint64_t>((kKeepAliveLongest - kKeepAliveShortest).count() + 1);
  return kKeepAliveShortest + Millis(NextRandom(random_) % range);
}

void SessionCore::SendKeepAlive(Millis now) {
  Queue(login_bytes_, now);
  state_ = State::kAnswerDue;
  answer_deadline_ = now + kAnswerWait;
  keep_alive_at_ = now + KeepAliveGap();
}

void SessionCore::Queue(const std::string& bytes, Millis now) {
  if (Output().empty()) output_progress_ = now;
  output_ += bytes;
}

void SessionCore::Received(std::string_view bytes, Millis now) {
  (void)now;
  if (bytes.empty() || closing_) return;
  if (state_ != State::kAwaitingLogin && !LoggedIn()) return;
  input_.Append(bytes.data(), bytes.size());
  if (state_ == State::kAnswerDue) state_ = State::kLoggedIn;  // the exchange is alive
}

void SessionCore::Closed(Millis now) {
  if (state_ == State::kConnecting) {
    AttemptFailed(now);
  } else if (state_ == State::kAwaitingLogin || LoggedIn()) {
    closing_ = true;
    if (!input_.Ready()) FinishClose(now);
  }
}

void SessionCore::FinishClose(Millis now) {
  closing_ = false;
  if (LoggedIn()) {
    Drop(now);
  } else if (state_ == State::kAwaitingLogin) {
    AttemptFailed(now);
  }
}

void SessionCore::Sent(size_t bytes, Millis now) {
  if (bytes == 0) return;
  output_start_ += std::min(bytes, output_.size() - output_start_);
  output_progress_ = now;
  if (output_start_ == output_.size()) {
    output_.clear();
    output_start_ = 0;
  } else if (output_start_ >= kOutputLimit) {
    output_.erase(0, output_start_);
    output_start_ = 0;
  }
}

void SessionCore::Advance(Millis now) {
  if (journal_) {
    tracker_->Advance(now, UtcNow());
    CollectRecords();
  }
  if (!Output().empty() && (state_ == State::kAwaitingLogin || LoggedIn()) &&
      now - output_progress_ >= kStalledOutput) {
    // The exchange stopped reading: the session is as good as gone.
    if (LoggedIn()) {
      Drop(now);
    } else {
      AttemptFailed(now);
    }
    return;
  }
  switch (state_) {
    case State::kDown:
      if (!ended_ && now >= retry_at_) BeginAttempt(now);
      break;
    case State::kConnecting:
      if (now >= connect_deadline_) AttemptFailed(now);
      break;
    case State::kAwaitingLogin:
      if (now >= login_line_deadline_) {
        // Every 10 ms of silence spends an attempt, as a read that timed out would.
        login_attempts_ += static_cast<int>((now - login_line_deadline_) / kLoginLineWait) + 1;
        login_line_deadline_ = now + kLoginLineWait;
        if (login_attempts_ >= kLoginAttempts) AttemptFailed(now);
      }
      break;
    case State::kLoggedIn:
      if (now >= keep_alive_at_) SendKeepAlive(now);
      break;
    case State::kAnswerDue:
      if (now >= answer_deadline_) Drop(now);
      break;
  }
}

void SessionCore::FeedJournal(const ManagerBlock& block, Millis now) {
  // The wall clock is read only for a block that makes a record.
  tracker_->FeedWithUtcClock(block, now, utc_clock_ ? utc_clock_ : &NoUtcClock);
  CollectRecords();
}

bool SessionCore::Work(Millis now) {
  std::string_view line;
  for (int iteration = 0; iteration < kTurnIterations;) {
    const LineBuffer::Take take = input_.TakeLineView(line);
    if (take == LineBuffer::Take::kNone) break;
    if (state_ == State::kAwaitingLogin) {
      if (greeting_due_) ReadGreeting(take == LineBuffer::Take::kLine ? line : std::string_view());
      ++iteration;
      ++login_attempts_;
      login_line_deadline_ = now + kLoginLineWait;
      if (take == LineBuffer::Take::kLine && line.find(kAccepted) != std::string_view::npos) {
        Accepted(now);  // what follows in this turn is watched
      } else if (login_attempts_ >= kLoginAttempts) {
        AttemptFailed(now);
        return false;
      }
      continue;
    }
    if (!LoggedIn()) break;
    if (take == LineBuffer::Take::kTooLong) {
      ++iteration;  // no header of a dial block is that long: skipped
      reader_.LineDropped();
      continue;
    }
    found_.clear();
    const ManagerReader::Step step = reader_.Feed(line, found_);
    if (step.counts) ++iteration;
    for (const DialCall& call : found_) Announce(call);
    if (step.block) FeedJournal(*step.block, now);
  }
  if (closing_ && !input_.Ready()) FinishClose(now);
  return input_.Ready();
}

void SessionCore::Announce(const DialCall& call) {
  if (!extension_.Matches(call.peer)) return;  // an empty or broken pattern matches nothing
  if (!call.linkedid.empty()) {
    if (!announced_set_.insert(call.linkedid).second) return;  // another leg of a known call
    announced_.push_back(call.linkedid);
    if (announced_.size() > kRememberedCalls) {
      announced_set_.erase(announced_.front());
      announced_.pop_front();
    }
  }
  calls_.push_back(WidenAscii(call.caller));
}

SessionCore::Requests SessionCore::TakeRequests() {
  Requests r = requests_;
  requests_ = Requests();
  return r;
}

std::vector<std::u16string> SessionCore::TakeCalls() {
  std::vector<std::u16string> out;
  out.swap(calls_);
  return out;
}

Millis SessionCore::NextDeadline() const {
  Millis next = kNever;
  switch (state_) {
    case State::kDown:
      if (!ended_) next = retry_at_;
      break;
    case State::kConnecting:
      next = connect_deadline_;
      break;
    case State::kAwaitingLogin:
      // Silence spends the attempts left one per 10 ms: no need to look before they are spent.
      next = login_line_deadline_ + kLoginLineWait * (kLoginAttempts - 1 - login_attempts_);
      break;
    case State::kLoggedIn:
      next = keep_alive_at_;
      break;
    case State::kAnswerDue:
      next = answer_deadline_;
      break;
  }
  if (!Output().empty() && (state_ == State::kAwaitingLogin || LoggedIn())) {
    next = std::min(next, output_progress_ + kStalledOutput);
  }
  if (journal_) next = std::min(next, tracker_->NextDeadline());
  return next;
}

Error SessionCore::Originate(std::u16string_view peer, std::u16string_view number,
                             std::u16string_view context, Millis now) {
  std::string ignored;
  return Call(peer, number, context, now, ignored, false);
}

Error SessionCore::Call(std::u16string_view peer, std::u16string_view number,
                        std::u16string_view context, Millis now, std::string& request_id) {
  return Call(peer, number, context, now, request_id, true);
}

Error SessionCore::Call(std::u16string_view peer, std::u16string_view number,
                        std::u16string_view context, Millis now, std::string& request_id,
                        bool with_id) {
  // Checked before anything is queued, so a refused call leaves nothing half-sent.
  OriginateLines lines;
  if (const Error e = MakeOriginateLines(peer, number, context, lines); e != Error::kOk) return e;
  if (!LoggedIn()) return Error::kNotConnected;
  if (Output().size() >= kOutputLimit) return Error::kOutputFull;
  // Async: without it the exchange runs the call inside this session and sends it nothing,
  // incoming calls included, until the first leg has answered or given up.
  std::string action;
  AppendLine(action, u"Action: Originate");
  if (with_id) {
    request_id = NextActionId();
    action += "ActionID: " + request_id + "\r\n";
    if (journal_) {
      // The values as the wire has them, after "Channel: " and "Exten: ".
      std::string wire;
      AppendLine(wire, lines.channel);
      const std::string_view channel = std::string_view(wire).substr(9, wire.size() - 11);
      std::string exten;
      AppendLine(exten, lines.exten);
      tracker_->NoteRequest(request_id, channel,
                            std::string_view(exten).substr(7, exten.size() - 9));
    }
  }
  AppendLine(action, lines.channel);
  AppendLine(action, lines.context);
  AppendLine(action, lines.exten);
  AppendLine(action, u"Priority: 1");
  AppendLine(action, lines.callerid);
  AppendLine(action, u"Async: true");
  action += "\r\n";
  Queue(action, now);
  return Error::kOk;
}

std::string SessionCore::NextActionId() {
  return "dorvex-" + std::to_string(++actions_) + "-" + id_tag_;
}

void SessionCore::ReadGreeting(std::string_view line) {
  // "Asterisk Call Manager/2.10.3": protocol 1.x came with exchanges whose events the tracker
  // does not read. A greeting that says nothing of its version is taken as a current one.
  greeting_due_ = false;
  older_exchange_ = false;
  if (line.substr(0, kGreetingPrefix.size()) == kGreetingPrefix) {
    const std::string_view version = line.substr(kGreetingPrefix.size());
    size_t digits = 0;
    int major = 0;
    while (digits < version.size() && digits < 6 && version[digits] >= '0' &&
           version[digits] <= '9') {
      major = major * 10 + (version[digits++] - '0');
    }
    older_exchange_ = digits > 0 && major < 2;
  }
  UpdateJournal();
}

void SessionCore::SetTracking(bool on) {
  if (on == tracking_) return;
  tracking_ = on;
  if (on && !tracker_) {
    tracker_ = std::make_unique<CallTracker>(
        [this](std::string_view extension) { return extension_.Matches(extension); });
  }
  if (!on) tracker_->Clear();
  // A block under way is read from here on: without its first line the tracker passes it over.
  if (on) reader_.ResetBlocksInsideBlock();
  UpdateJournal();
}

void SessionCore::UpdateJournal() {
  journal_ = tracking_ && !older_exchange_;
  reader_.ReadBlocks(journal_);
}

void SessionCore::Resync(Millis now) {
  // CoreShowChannels needs "write = reporting" only; Status would need "write = call", which
  // also allows hanging calls up.
  std::string id = NextActionId();
  Queue("Action: CoreShowChannels\r\nActionID: " + id + "\r\n\r\n", now);
  tracker_->BeginResync(std::move(id), now, UtcNow());
  CollectRecords();
}

void SessionCore::CollectRecords() {
  if (!tracker_->HasRecords()) return;
  for (const CallRecord& record : tracker_->Records()) waiting_.Push(record.ToJson());
  tracker_->ClearRecords();
  records_arrived_ = true;
}

void SessionCore::KeepOlderRecords(RecordQueue older) {
  older.Append(std::move(waiting_));
  waiting_ = std::move(older);
}

}  // namespace dorvex
