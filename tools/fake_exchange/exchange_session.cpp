/*
 * Plays one manager session as a state machine without sockets or a clock: the caller passes in
 * bytes and the time, and gets back bytes to send, log lines and whether to close. Feed, Advance,
 * PlayCall and RingExtension all go through Run, which merges the client's requests with output
 * queued for later, in order of time; NextDue tells when Advance has work. While an Originate
 * holds the session, further requests wait unread and other output gathers in held_ until the
 * hold's own entry fires. Calls live on a switchboard that sessions may share, and board_seen_
 * marks how far this one has followed it.
 */
#include "tools/fake_exchange/exchange_session.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace dorvex::fake {

namespace {

// A line longer than this without an end is not a manager client; drop it.
constexpr size_t kMaxPending = 64 * 1024;

// Compares without regard to ASCII case. The casts matter: tolower is undefined for a negative
// char, which a byte above 127 can be.
bool SameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// Strips spaces and tabs only; the carriage return is already gone, since TakeRequest drops it. A
// blank text gives an empty string.
std::string Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
  return std::string(s.substr(b, e - b));
}

// The peer of a channel text: "SIP/101" gives "101".
std::string PeerOf(const std::string& channel) {
  // The last slash counts, so "SIP/trunk/101" also gives "101". A text without a slash is returned
  // whole.
  size_t slash = channel.rfind('/');
  return slash == std::string::npos ? channel : channel.substr(slash + 1);
}

const char* StyleName(DialStyle style) {
  return style == DialStyle::kOld   ? "Dial"
         : style == DialStyle::kNew ? "DialBegin"
                                    : "Dial and DialBegin";
}

// "Bob <101>" gives 101 and Bob, "101" gives 101 and no name; what is missing is "<unknown>".
void SplitCallerId(const std::string& text, std::string* number, std::string* name) {
  // First '<' and last '>', in that order: for ">101<" the length gt - lt - 1 would wrap around,
  // so such a text is taken whole as the number. "<101>" has a number but no name, and an empty
  // text has neither.
  size_t lt = text.find('<'), gt = text.rfind('>');
  if (lt != std::string::npos && gt != std::string::npos && gt > lt) {
    *number = Trim(std::string_view(text).substr(lt + 1, gt - lt - 1));
    *name = Trim(std::string_view(text).substr(0, lt));
    // Both quotes have to be there: the size test keeps a name that is a single quote mark from
    // counting as its own opening and closing one.
    if (name->size() >= 2 && name->front() == '"' && name->back() == '"') {
      *name = name->substr(1, name->size() - 2);
    }
  } else {
    *number = text;
    name->clear();
  }
  if (number->empty()) *number = "<unknown>";
  if (name->empty()) *name = "<unknown>";
}

}  // namespace

// Whatever is not in the list is false, the empty string included, so an Originate without an
// Async header is a synchronous one and holds the session.
bool IsTrue(std::string_view value) {
  for (std::string_view yes : {"yes", "true", "y", "t", "1", "on"}) {
    if (SameText(value, yes)) return true;
  }
  return false;
}

// The first header of that name wins when it is repeated. A missing header and one with an empty
// value both give an empty string, so callers cannot tell them apart.
std::string HeaderValue(const std::vector<std::pair<std::string, std::string>>& headers,
                        std::string_view name) {
  for (const auto& [n, v] : headers) {
    if (SameText(n, name)) return v;
  }
  return {};
}

std::string DescribeRequest(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& line : lines) {
    if (!out.empty()) out += ", ";
    size_t colon = line.find(':');
    // The name is trimmed and compared without case, just as Answer and HeaderValue read it, so
    // "secret : x" is masked too. Keep the two readings alike, or a secret that logs in could show
    // up in the log.
    if (colon != std::string::npos && SameText(Trim(line.substr(0, colon)), "Secret")) {
      out += line.substr(0, colon) + ": ****";
    } else {
      out += line;
    }
  }
  return out;
}

// A board passed in is borrowed and must outlive the session; without one the session makes its
// own. Members are initialised in declaration order, so own_board_ has to be declared before
// board_, which reads it.
ExchangeSession::ExchangeSession(ExchangeOptions options, uint32_t first_channel_id,
                                 Switchboard* board)
    : options_(std::move(options)),
      own_board_(board ? nullptr : std::make_unique<Switchboard>()),
      board_(board ? board : own_board_.get()),
      next_channel_(first_channel_id) {}

// A recording supplies its own first line as the greeting, line end included. Without any '\n',
// npos + 1 wraps to 0 and the greeting is empty; AnswerLogin, which skips exactly this many bytes,
// then sends the whole recording.
std::string ExchangeSession::Greeting() const {
  if (options_.replay.empty()) return std::string(kGreeting);
  return options_.replay.substr(0, options_.replay.find('\n') + 1);
}

SessionOutput ExchangeSession::Feed(std::string_view bytes, Time now) {
  SessionOutput out;
  if (closed_) return out;
  Run(now, &out);  // what fell due before these bytes came goes out before their answers
  if (closed_) return out;
  pending_.append(bytes);
  // During a hold these bytes are not readable yet; Fire sets readable_ to the moment the hold
  // ends.
  if (!holding_) readable_ = now;
  Run(now, &out);
  return out;
}

SessionOutput ExchangeSession::Advance(Time now) {
  SessionOutput out;
  if (!closed_) Run(now, &out);
  return out;
}

// Besides its own queue it looks at board steps not taken over yet, because another session may
// have placed a call since this one last ran. It searches them all for the earliest and so does
// not rely on their order. Waiting requests need no wake-up of their own: they are left over only
// during a hold, whose end is in due_. The time returned may already be past.
std::optional<Time> ExchangeSession::NextDue() const {
  std::optional<Time> next;
  if (!due_.empty()) next = due_.front().at;
  if (authenticated_ && !closed_ && options_.replay.empty()) {
    for (size_t i = board_seen_; i < board_->StepCount(); ++i) {
      const Time at = board_->StepAt(i).at;
      if (!next || at < *next) next = at;
    }
  }
  return next;
}

void ExchangeSession::TakeCallSteps() {
  if (!authenticated_) return;  // the login takes what is still to come
  // A replaying session hears no live calls: the steps are marked as seen, or NextDue's range and
  // this loop would keep growing.
  if (!options_.replay.empty()) {
    board_seen_ = board_->StepCount();
    return;
  }
  for (; board_seen_ < board_->StepCount(); ++board_seen_) ScheduleCallStep(board_seen_);
}

// Queues only the step's index and time. Fire fetches the text from the board, so the index must
// still mean the same step when it falls due.
void ExchangeSession::ScheduleCallStep(size_t index) {
  Due due{board_->StepAt(index).at, {}, {}};
  due.call_step = index;
  Schedule(std::move(due));
}

// The first Run sends what was due before the call; the second picks up the new steps and returns
// those due at once. The call is placed even if this session is not logged in, which then hears
// nothing of it yet. On a closed session `linkedid` stays untouched.
SessionOutput ExchangeSession::PlayCall(const CallPlan& plan, Time now, std::string* linkedid) {
  SessionOutput out;
  if (closed_) return out;
  Run(now, &out);
  if (closed_) return out;
  std::string id = board_->PlaceCall(plan, now);
  if (linkedid) *linkedid = std::move(id);
  Run(now, &out);
  return out;
}

// Each turn handles one request or one due entry, then looks again, since either can change what
// comes next. An Originate may start a hold or put steps on the board, and the entry that ends a
// hold makes waiting requests readable.
void ExchangeSession::Run(Time now, SessionOutput* out) {
  for (;;) {
    TakeCallSteps();
    // An entry due no later than readable_ goes out before the next request is answered. Say an
    // Originate at 1000 ms holds for 300 ms and a Ping arrives at 1100: if Run is next called at
    // 1350, the hold ends as of 1300 and the Ping is answered as of 1300, so a late wake-up does
    // not shift later times.
    if (!holding_ && (due_.empty() || due_.front().at > readable_)) {
      // Requests are answered when they became readable: on arrival, or when a hold ended.
      std::vector<std::string> lines;
      if (TakeRequest(&lines)) {
        Answer(lines, readable_, out);
        if (out->close) break;
        continue;
      }
    }
    if (due_.empty() || due_.front().at > now) break;
    Due due = std::move(due_.front());
    due_.erase(due_.begin());
    Fire(std::move(due), out);
  }
  if (!out->close) {
    // Consumed bytes are removed once per Run, not per line; until then taken_ is the read
    // position in pending_.
    pending_.erase(0, taken_);
    taken_ = 0;
    size_t lf = pending_.rfind('\n');
    // Only the tail after the last line end counts. Complete lines may pile up beyond the limit
    // during a hold without closing the session. A tail of exactly 65536 bytes still passes.
    size_t unfinished = lf == std::string::npos ? pending_.size() : pending_.size() - lf - 1;
    if (unfinished > kMaxPending) {
      out->log.push_back("a line longer than " + std::to_string(kMaxPending) + " bytes; closing");
      out->close = true;
    }
  }
  // Closing is final: waiting requests, queued entries and held output are dropped. What is
  // already in out->to_send stays, so the answer to a Logoff or a refused login can still be
  // written before the close.
  if (out->close) {
    closed_ = true;
    holding_ = false;
    pending_.clear();
    taken_ = 0;
    request_.clear();
    due_.clear();
    held_.clear();
  }
}

// Collects lines until a blank one ends the request. An incomplete request stays in request_
// between calls, so it may arrive in pieces of any size; false means that more bytes are needed.
bool ExchangeSession::TakeRequest(std::vector<std::string>* lines) {
  for (;;) {
    size_t lf = pending_.find('\n', taken_);
    if (lf == std::string::npos) return false;
    std::string line = pending_.substr(taken_, lf - taken_);
    taken_ = lf + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) {
      request_.push_back(std::move(line));
      continue;
    }
    if (request_.empty()) continue;  // blank lines between requests say nothing
    lines->swap(request_);
    request_.clear();
    return true;
  }
}

// upper_bound puts an entry behind those already due at the same time, so equal times fire in the
// order they were scheduled. AnswerOriginate relies on this for its several entries at `answered`.
void ExchangeSession::Schedule(Due due) {
  auto at = std::upper_bound(due_.begin(), due_.end(), due.at,
                             [](Time t, const Due& d) { return t < d.at; });
  due_.insert(at, std::move(due));
}

void ExchangeSession::Fire(Due due, SessionOutput* out) {
  if (due.call_step != kNoCallStep) {
    const Switchboard::Step& step = board_->StepAt(due.call_step);
    due.bytes = step.bytes;
    due.log = step.log;
  }
  if (due.ends_hold) {
    if (!due.log.empty()) {
      // Counted here because held_ is emptied below. A hold without ringing time has no log text
      // and so stays unmentioned.
      due.log += ", then " + std::to_string(held_.size()) + " bytes held meanwhile";
    }
    holding_ = false;
    // Bypasses Emit so that the Originate response goes first and the events held back during the
    // ringing follow it.
    out->to_send += due.bytes + held_;
    held_.clear();
    // The hold's due time, not the time of the call to Run, becomes the moment the waiting
    // requests are answered.
    readable_ = due.at;
  } else {
    Emit(due.bytes, out);
  }
  if (!due.log.empty()) out->log.push_back(std::move(due.log));
}

void ExchangeSession::Emit(const std::string& bytes, SessionOutput* out) {
  if (holding_) {
    held_ += bytes;
  } else {
    out->to_send += bytes;
  }
}

// Writes straight to to_send, not through Emit: Run calls it only when no hold is on. `now` is the
// time the request became readable, which may be earlier than the current time.
void ExchangeSession::Answer(const std::vector<std::string>& lines, Time now, SessionOutput* out) {
  Headers h;
  for (const auto& line : lines) {
    // Splits at the first colon, so a value may contain colons itself. A line without one becomes
    // a header with an empty value.
    size_t colon = line.find(':');
    if (colon == std::string::npos) {
      h.emplace_back(Trim(line), std::string());
    } else {
      h.emplace_back(Trim(std::string_view(line).substr(0, colon)),
                     Trim(std::string_view(line).substr(colon + 1)));
    }
  }
  const std::string action = HeaderValue(h, "Action");
  const std::string id = HeaderValue(h, "ActionID");
  // Empty when the client gave no ActionID, so it can be put into any answer without leaving a
  // blank line, which would end the message early.
  const std::string id_line = id.empty() ? std::string() : "ActionID: " + id + "\r\n";
  if (authenticated_ && !options_.replay.empty()) {
    out->log.push_back("received " + DescribeRequest(lines) + "; the recording holds the answers");
    return;
  }
  if (action.empty()) {
    out->log.push_back("received a request without an action (" + DescribeRequest(lines) + ")");
    out->to_send += "Response: Error\r\n" + id_line + "Message: Missing action in request\r\n\r\n";
    return;
  }
  out->log.push_back("received " + DescribeRequest(lines));
  if (SameText(action, "login")) {
    AnswerLogin(h, now, out);
  } else if (!authenticated_) {
    out->to_send += "Response: Error\r\n" + id_line + "Message: Permission denied\r\n\r\n";
  } else if (SameText(action, "originate")) {
    AnswerOriginate(h, id_line, now, out);
  } else if (SameText(action, "coreshowchannels")) {
    AnswerChannelList(id_line, now, out);
  } else if (SameText(action, "ping")) {
    out->to_send += "Response: Success\r\n" + id_line + "Ping: Pong\r\n\r\n";
  } else if (SameText(action, "logoff")) {
    out->to_send += "Response: Goodbye\r\n" + id_line + "Message: Thanks for all the fish.\r\n\r\n";
    out->close = true;
  } else {
    out->to_send += "Response: Error\r\n" + id_line + "Message: Invalid/unknown command\r\n\r\n";
  }
}

void ExchangeSession::AnswerChannelList(const std::string& id_line, Time now, SessionOutput* out) {
  if (options_.refuse_channel_list) {
    out->to_send += "Response: Error\r\n" + id_line + "Message: Permission denied\r\n\r\n";
    out->log.push_back("refused the channel list");
    return;
  }
  size_t count = 0;
  // Has to run before the answer is put together, as it fills in `count` for the ListItems header.
  // It also gets id_line, so that the channel entries can carry the request's ActionID.
  const std::string channels = board_->ShowChannels(now, id_line, &count);
  out->to_send += "Response: Success\r\n" + id_line +
                  "EventList: start\r\nMessage: Channels will follow\r\n\r\n" + channels +
                  "Event: CoreShowChannelsComplete\r\n" + id_line +
                  "EventList: Complete\r\nListItems: " + std::to_string(count) + "\r\n\r\n";
  out->log.push_back("listed " + std::to_string(count) + " channel(s) up");
}

void ExchangeSession::AnswerLogin(const Headers& h, Time now, SessionOutput* out) {
  const std::string user = HeaderValue(h, "Username");
  if (authenticated_) {
    // A logged-in session does not check the secret again.
    out->to_send += "Response: Success\r\nMessage: Already authenticated\r\n\r\n";
    out->log.push_back("login again on a logged-in session: already authenticated");
    return;
  }
  // With check_credentials off any user name and secret are accepted. The user name and the secret
  // are compared exactly, unlike header names.
  if (options_.check_credentials &&
      (user != options_.login || HeaderValue(h, "Secret") != options_.secret)) {
    out->to_send += "Response: Error\r\nMessage: Authentication failed\r\n\r\n";
    out->log.push_back("login refused for '" + user + "'; closing the connection");
    out->close = true;
    return;
  }
  authenticated_ = true;
  // Of the calls on the exchange, the session hears what happens from now on.
  for (; board_seen_ < board_->StepCount(); ++board_seen_) {
    const Switchboard::Step& step = board_->StepAt(board_seen_);
    // With a login at 1000 ms, a step of 900 is skipped for good while steps of 1000 and 1500 are
    // queued. A step of exactly 1000 still follows the login answer, because Run fires it only
    // after this method returns.
    if (step.at >= now && options_.replay.empty()) ScheduleCallStep(board_seen_);
  }
  if (!options_.replay.empty()) {
    // The recording's first line already went out as the greeting, so the replay starts right
    // behind it.
    out->to_send += options_.replay.substr(Greeting().size());
    out->log.push_back("login accepted for '" + user + "'; replaying the recording");
    return;
  }
  out->to_send +=
      "Response: Success\r\nMessage: Authentication accepted\r\n\r\n"
      "Event: FullyBooted\r\nPrivilege: system,all\r\nUptime: 17\r\nLastReload: 17\r\n"
      "Status: Fully Booted\r\n\r\n";
  out->log.push_back("login accepted for '" + user + "'");
}

// Uses up a number on each call, so the order of calls decides which leg gets which: number 10 for
// peer 101 gives "SIP/101-0000000a".
std::string ExchangeSession::Channel(std::string_view peer) {
  char id[16];
  std::snprintf(id, sizeof id, "%08x", static_cast<unsigned>(next_channel_++));
  return "SIP/" + std::string(peer) + "-" + id;
}

// An async Originate is acknowledged at once and reports its outcome in a later OriginateResponse.
// Otherwise the response itself waits until `answered` and the session is held. The call that
// follows comes either from the switchboard, for every session on it, or from CallEvents, for this
// session alone.
void ExchangeSession::AnswerOriginate(const Headers& h, const std::string& id_line, Time now,
                                      SessionOutput* out) {
  const std::string response =
      "Response: Success\r\n" + id_line + "Message: Originate successfully queued\r\n\r\n";
  const bool async = IsTrue(HeaderValue(h, "Async"));
  const auto ring = options_.originate_ring;
  const Time answered = now + ring;
  const std::string caller = PeerOf(HeaderValue(h, "Channel"));
  const std::string callee = HeaderValue(h, "Exten");
  const std::string context = HeaderValue(h, "Context");
  std::string number, name;
  SplitCallerId(HeaderValue(h, "Callerid"), &number, &name);
  // Captures this method's locals by reference, so it must not be called after the method has
  // returned.
  auto originate_response = [&](const std::string& channel, const std::string& uniqueid) {
    return "Event: OriginateResponse\r\nPrivilege: call,all\r\n" + id_line +
           "Response: Success\r\nChannel: " + channel + "\r\nContext: " + context +
           "\r\nExten: " + callee + "\r\nReason: 4\r\nUniqueid: " + uniqueid +
           "\r\nCallerIDNum: " + number + "\r\nCallerIDName: " + name + "\r\n\r\n";
  };
  if (async) {
    out->to_send += response;
  } else {
    // Asterisk waits for the first leg inside this session: nothing reaches it meanwhile.
    holding_ = true;
    std::string log;
    if (ring.count() > 0) {
      out->log.push_back("holding the session while " + caller + " rings for " +
                         std::to_string(ring.count()) + " ms");
      log = caller + " answered: sent the Originate response";
    }
    // The final `true` marks the entry that ends the hold. It is needed even with a ringing time
    // of 0: without it holding_ would stay set and no further request would be read.
    Schedule({answered, response, std::move(log), true});
  }
  if (options_.originated_call) {
    // Works on a copy: the options' plan is a template, and each Originate fills in its own
    // caller, callee, technology and context.
    CallPlan plan = *options_.originated_call;
    plan.caller = caller;
    plan.callee = callee;
    const std::string channel = HeaderValue(h, "Channel");
    // "PJSIP/101" sets the technology to PJSIP; "101" and "/101" name none and keep the plan's.
    if (size_t slash = channel.find('/'); slash != std::string::npos && slash > 0) {
      plan.technology = channel.substr(0, slash);
    }
    if (!context.empty()) plan.context = context;
    // Asterisk sends an OriginateResponse only for an Async one.
    board_->PlaceOriginatedCall(plan, now, ring, [&](const Switchboard::Placed& leg) {
      return async ? originate_response(leg.channel, leg.uniqueid) : std::string();
    });
    return;
  }
  std::string first_leg, first_uniqueid;
  if (options_.call_after_originate) {
    // The exchange rings the channel's peer first; once it answers, the peer dials the
    // extension, which is the call a component watching that extension hears about.
    std::string events = CallEvents(caller, callee, context, &first_leg, &first_uniqueid);
    // The events are built now, so their channel numbers are taken when the request is answered,
    // although they go out at `answered`. Scheduled before the OriginateResponse of the same time,
    // they precede it.
    Schedule({answered, std::move(events),
              "sent a call from " + caller + " to " + callee + " (" +
                  StyleName(options_.dial_style) + ")"});
  }
  if (async) {
    // Without a call after the Originate both names are still empty and are made up here. With the
    // old dial style CallEvents gives a channel but no unique id, so only the id is missing.
    if (first_leg.empty()) first_leg = Channel(caller);
    if (first_uniqueid.empty()) first_uniqueid = std::to_string(next_unique_++) + ".0";
    Schedule({answered, originate_response(first_leg, first_uniqueid),
              "sent the OriginateResponse for " + first_leg});
  }
}

// Unlike PlayCall this bypasses the switchboard: other sessions hear nothing and no channel is
// recorded as up. A session that is closed or not logged in ignores the ring.
SessionOutput ExchangeSession::RingExtension(std::string_view caller, std::string_view callee,
                                             Time now) {
  SessionOutput out;
  if (closed_) return out;
  Run(now, &out);
  if (closed_ || !authenticated_) return out;
  const std::string from_peer(caller), to_peer(callee);
  std::string events;
  // Each test excludes the one style that lacks this form, so the style with both passes both
  // tests. It then sends a Dial and a DialBegin for the same ring, each with channel numbers of
  // its own.
  if (options_.dial_style != DialStyle::kNew) {
    std::string source;
    events += OldDial(from_peer, to_peer, &source);
  }
  if (options_.dial_style != DialStyle::kOld) {
    const std::string from = Channel(from_peer);
    const std::string uid = std::to_string(next_unique_++) + ".0";
    events += DialFrom(from, uid, from_peer, to_peer, "from-internal", false);
  }
  // Through Emit, so that during a hold the ring waits in held_ and follows the Originate
  // response; the log line tells which of the two happened.
  Emit(events, &out);
  out.log.push_back(std::string(holding_ ? "held" : "sent") + " an incoming call from " +
                    from_peer + " to " + to_peer + " (" + StyleName(options_.dial_style) + ")");
  return out;
}

std::string ExchangeSession::OldDial(const std::string& caller, const std::string& callee,
                                     std::string* source) {
  // The destination takes the lower number: the numbering this fake has always sent.
  const std::string destination = Channel(callee);
  *source = Channel(caller);
  return "Event: Dial\r\nPrivilege: call,all\r\nSource: " + *source +
         "\r\nDestination: " + destination + "\r\nCallerID: " + caller + "\r\n\r\n";
}

// With both styles the DialBegin part replaces the channel the old Dial stored in `first_leg`, so
// the later OriginateResponse names the channel of the DialBegin events. The old style alone
// leaves `first_uniqueid` as it was.
std::string ExchangeSession::CallEvents(const std::string& caller, const std::string& callee,
                                        const std::string& context, std::string* first_leg,
                                        std::string* first_uniqueid) {
  std::string events;
  if (options_.dial_style != DialStyle::kNew) events += OldDial(caller, callee, first_leg);
  if (options_.dial_style != DialStyle::kOld) {
    *first_leg = Channel(caller);
    *first_uniqueid = std::to_string(next_unique_++) + ".0";
    const std::string& uid1 = *first_uniqueid;
    // Asterisk places the first leg itself: its DialBegin has no Channel header.
    events += "Event: DialBegin\r\nPrivilege: call,all\r\nDestChannel: " + *first_leg +
              "\r\nDestChannelState: 0\r\nDestChannelStateDesc: Down\r\n"
              "DestCallerIDNum: " +
              caller +
              "\r\nDestCallerIDName: <unknown>\r\n"
              "DestContext: " +
              context + "\r\nDestExten: \r\nDestPriority: 1\r\nDestUniqueid: " + uid1 +
              "\r\nDestLinkedid: " + uid1 + "\r\nDialString: " + caller + "\r\n\r\n";
    // The originated channel goes on to dial the extension.
    events += DialFrom(*first_leg, uid1, caller, callee, context, true);
  }
  return events;
}

// Builds the dial from an existing channel to a new one for the callee. The new leg gets its own
// unique id but takes the caller's as its Linkedid, which lets a client tie both legs to one call.
std::string ExchangeSession::DialFrom(const std::string& from, const std::string& from_uniqueid,
                                      const std::string& caller, const std::string& callee,
                                      const std::string& context, bool with_end) {
  const std::string to = Channel(callee);
  const std::string uid2 = std::to_string(next_unique_++) + ".1";
  std::string caller_part = "Channel: " + from +
                            "\r\nChannelState: 4\r\nChannelStateDesc: Ring\r\n"
                            "CallerIDNum: " +
                            caller +
                            "\r\nCallerIDName: <unknown>\r\n"
                            "ConnectedLineNum: <unknown>\r\nConnectedLineName: <unknown>\r\n"
                            "Language: en\r\nAccountCode: \r\nContext: " +
                            context + "\r\nExten: " + callee +
                            "\r\nPriority: 1\r\nUniqueid: " + from_uniqueid +
                            "\r\nLinkedid: " + from_uniqueid + "\r\n";
  std::string callee_part =
      "DestChannel: " + to +
      "\r\nDestChannelState: 0\r\nDestChannelStateDesc: Down\r\n"
      "DestCallerIDNum: " +
      callee + "\r\nDestCallerIDName: <unknown>\r\nDestConnectedLineNum: " + caller +
      "\r\nDestConnectedLineName: <unknown>\r\nDestLanguage: en\r\n"
      "DestAccountCode: \r\nDestContext: " +
      context + "\r\nDestExten: " + callee + "\r\nDestPriority: 1\r\nDestUniqueid: " + uid2 +
      "\r\nDestLinkedid: " + from_uniqueid + "\r\n";
  std::string events = "Event: DialBegin\r\nPrivilege: call,all\r\n" + caller_part + callee_part +
                       "DialString: " + callee + "\r\n\r\n";
  // Reuses the same two parts, so that DialEnd names the same channels and ids as its DialBegin.
  // An originated call is reported answered in the same burst, while RingExtension passes false
  // and leaves the call ringing.
  if (with_end) {
    events += "Event: DialEnd\r\nPrivilege: call,all\r\n" + caller_part + callee_part +
              "DialStatus: ANSWER\r\n\r\n";
  }
  return events;
}

}  // namespace dorvex::fake
