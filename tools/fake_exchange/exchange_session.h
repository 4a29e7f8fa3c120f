// The manager-interface side of one session of a fake Asterisk exchange, as a function over
// bytes and time: feed it what the client sent and when, ask it what has become due since, get
// back what the exchange answers and what it logs. No sockets and no clock here
// (Exchange moves the bytes and reads the clock), so it is tested on its own.
//
// It answers as an Asterisk exchange does: the greeting line, a login (accepted, refused and
// then closed, or "Already authenticated"), an empty request (the lone "." that the
// component's action terminator makes) with "Missing action in request", an Originate with
// "Originate successfully queued", and, when asked, the dial events of the call that the
// Originate places, and incoming calls injected from outside.
//
// An Originate runs as Asterisk runs it. Its first leg rings for `originate_ring`. Without
// Async the exchange places the call inside the session that asked: until the first leg
// answers that session gets nothing at all, then the response and everything held back, in
// order, and only then are its next requests read. With Async the response comes at once and
// an OriginateResponse event when the first leg answers. The call's dial events come when the
// first leg answers, in both forms.
//
// Whole calls (Newchannel to Hangup, as Asterisk 22 with PJSIP sends them) come from a
// Switchboard, which the exchange's sessions share: a logged-in session hears every call step
// placed on it that is due after its login. With `originated_call` set an Originate places its
// click-to-call there too. CoreShowChannels lists the switchboard's channels up at that moment.
#pragma once
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tools/fake_exchange/switchboard.h"

namespace dorvex::fake {

enum class DialStyle {
  kOld,   // "Event: Dial" with Source, Destination, CallerID (older exchanges)
  kNew,   // "Event: DialBegin" / "Event: DialEnd" as Asterisk 12 and later send them
  kBoth,  // the old block first, then the new ones
};

struct ExchangeOptions {
  bool check_credentials = false;  // refuse a login whose name or secret differ from these
  std::string login;
  std::string secret;
  bool call_after_originate = false;
  DialStyle dial_style = DialStyle::kBoth;
  std::chrono::milliseconds originate_ring{0};  // until the first leg answers; 0: at once
  // What a real exchange once sent on a session (a .recv recording): its first line greets, the
  // rest answers the first accepted login, and nothing else is answered. Empty: none.
  std::string replay;
  // An Originate plays its whole click-to-call on the switchboard (originate-to-number): the
  // first leg rings for `originate_ring`, then the extension as this plan says (its caller and
  // callee are the request's). Unset: the dial events above, as ever.
  std::optional<CallPlan> originated_call;
  // CoreShowChannels answered "Permission denied", as for a user without the reporting class.
  bool refuse_channel_list = false;
};

struct SessionOutput {
  std::string to_send;           // bytes for the client, in order
  std::vector<std::string> log;  // one line per thing worth telling; secrets masked
  bool close = false;            // close the connection once to_send has gone out
};

class ExchangeSession {
 public:
  static constexpr std::string_view kGreeting = "Asterisk Call Manager/9.0.0\r\n";

  // `board` is the exchange's, shared with its other sessions; none: the session has its own.
  explicit ExchangeSession(ExchangeOptions options, uint32_t first_channel_id = 1,
                           Switchboard* board = nullptr);

  // The line to send as the connection is accepted: kGreeting, or the recording's own.
  std::string Greeting() const;

  // Consumes client bytes that arrived at `now` (which never goes back between calls). Every
  // complete request (header lines up to an empty line) is answered, unless an Originate holds
  // the session: then the requests wait until it ends. After `close` has been returned once,
  // nothing more comes out.
  SessionOutput Feed(std::string_view bytes, Time now);
  // What has become due by `now`: a first leg that answered, the end of a hold.
  SessionOutput Advance(Time now);
  // An incoming call from `caller` to `callee` at `now`, in the session's dial style: the
  // DialBegin of the leg to the callee, with its Channel and Linkedid. Held like everything
  // else while an Originate holds the session; nothing before a login.
  SessionOutput RingExtension(std::string_view caller, std::string_view callee, Time now);
  // A whole call placed on the switchboard at `now`; what is due at once comes back, the rest
  // from Advance. Returns through `linkedid` the id of the call when asked.
  SessionOutput PlayCall(const CallPlan& plan, Time now, std::string* linkedid = nullptr);
  Switchboard& board() { return *board_; }

  // When Advance next has something to give, if anything is pending.
  std::optional<Time> NextDue() const;
  bool Holding() const { return holding_; }
  bool Authenticated() const { return authenticated_; }
  uint32_t NextChannelId() const { return next_channel_; }

 private:
  using Headers = std::vector<std::pair<std::string, std::string>>;
  struct Due {
    Time at;
    std::string bytes;
    std::string log;
    bool ends_hold = false;  // bytes are the held Originate's response; the held bytes follow
    // A call step: its bytes and log are the switchboard's step of this index, read when due
    // (so a call dropped meanwhile says nothing).
    size_t call_step = kNoCallStep;
  };
  static constexpr size_t kNoCallStep = static_cast<size_t>(-1);
  void ScheduleCallStep(size_t index);
  void Run(Time now, SessionOutput* out);
  bool TakeRequest(std::vector<std::string>* lines);
  void Fire(Due due, SessionOutput* out);
  void Schedule(Due due);
  void Emit(const std::string& bytes, SessionOutput* out);
  void Answer(const std::vector<std::string>& lines, Time now, SessionOutput* out);
  void AnswerLogin(const Headers& h, Time now, SessionOutput* out);
  void AnswerChannelList(const std::string& id_line, Time now, SessionOutput* out);
  void TakeCallSteps();
  void AnswerOriginate(const Headers& h, const std::string& id_line, Time now, SessionOutput* out);
  std::string CallEvents(const std::string& caller, const std::string& callee,
                         const std::string& context, std::string* first_leg,
                         std::string* first_uniqueid);
  std::string OldDial(const std::string& caller, const std::string& callee, std::string* source);
  std::string DialFrom(const std::string& from, const std::string& from_uniqueid,
                       const std::string& caller, const std::string& callee,
                       const std::string& context, bool with_end);
  std::string Channel(std::string_view peer);

  ExchangeOptions options_;
  std::unique_ptr<Switchboard> own_board_;
  Switchboard* board_;
  size_t board_seen_ = 0;  // of the switchboard's steps, those already taken or passed over
  std::string pending_;    // client bytes not yet taken as requests
  size_t taken_ = 0;       // of pending_, already taken
  std::vector<std::string> request_;  // lines of the request being read
  Time readable_{};                   // when the requests in pending_ may be answered
  std::vector<Due> due_;              // by time; equal times in the order scheduled
  bool holding_ = false;
  std::string held_;  // what the session would have sent during the hold
  bool authenticated_ = false;
  bool closed_ = false;
  uint32_t next_channel_;
  uint64_t next_unique_ = 1797896180;
};

// The header value for `name` (case-insensitive), or empty.
std::string HeaderValue(const std::vector<std::pair<std::string, std::string>>& headers,
                        std::string_view name);
// "Action: login, Username: test, Secret: ****": a request's lines as one log line, the
// value of every Secret header masked.
std::string DescribeRequest(const std::vector<std::string>& lines);
// A header value read as a yes, the way Asterisk reads one: yes, true, y, t, 1 or on, in any
// letter case.
bool IsTrue(std::string_view value);

}  // namespace dorvex::fake
