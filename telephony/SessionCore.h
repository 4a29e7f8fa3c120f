// The manager session as a state machine that never waits: it is fed what the network did and
// the time, and asked what to send, what to open or close, which calls to announce and when it
// next needs the time. It knows no socket, thread, window or lock; a driver moves the bytes.
//
//   SessionCore core(settings, seed);
//   core.Start(now);                        // asks for a connect
//   ... the driver connects:                core.ConnectSucceeded(now) or core.ConnectFailed(now)
//   ... bytes arrive:                       core.Received(bytes, now); while (core.Work(now)) {}
//   ... the socket takes n bytes of         core.Output(): core.Sent(n, now)
//   ... the peer closes or resets:          core.Closed(now)
//   ... at core.NextDeadline():             core.Advance(now)
//   after each of these: core.TakeRequests() (close, then connect) and core.TakeCalls();
//   with tracking on, core.RecordsArrived() says when to tell the client to take the records.
//
// Rules it owns:
// - The first login (the initialisation's) is tried once: a refused or unanswered one ends the
//   session. Once a login has been accepted, a drop earns one attempt at once, then retries at
//   growing gaps (each varied by up to a quarter, so a restart's herd of clients spreads), and
//   after a long absence one attempt every 10 to 14 s.
// - A login is accepted by a line holding "Authentication accepted" among the first 100 lines,
//   each within 10 ms of the one before (silence spends an attempt every 10 ms).
// - A keep-alive login every 9 to 11 s; the exchange must send something within 5 s of it, or
//   the session counts as dropped.
// - Output that makes no progress for 10 s drops the session; Originate is refused while 64 KiB
//   of earlier output wait, and on a session whose login has not been accepted.
// - One turn of work takes at most 1001 iterations of the dial reader.
// - Each call is announced once: the last 256 announced Linkedids are remembered.
// - Tracking (off until SetTracking): the lines are also read into blocks for the call tracker
//   (a DialBegin that begins a block is read once, for both), whose records wait here, at most
//   10 000, the oldest dropped first. At each login accepted after a drop it asks which channels
//   are up (CoreShowChannels), so that calls which ended meanwhile are closed. An exchange whose
//   greeting says protocol 1.x gives no records.
#pragma once
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/errors.h"
#include "telephony/CallTracker.h"
#include "telephony/DialReader.h"
#include "telephony/LineBuffer.h"
#include "telephony/ManagerBlock.h"
#include "telephony/ManagerReader.h"
#include "telephony/Pattern.h"
#include "telephony/RecordQueue.h"

namespace dorvex {

// The wall clock the journal's records are stamped with: ms since 1970-01-01 UTC.
using UtcClock = int64_t (*)();

// What the component was initialised with.
struct SessionSettings {
  std::u16string host;
  int32_t port = 0;  // the connection keeps the low 16 bits
  std::u16string login;
  std::u16string secret;
  std::u16string extension;  // a pattern searched in the dialled peer's name
};

// Manager header values must stay on their own line and within the exchange's line limit.
constexpr size_t kMaxHeaderLine = 1020;
bool IsSafeHeaderLine(std::u16string_view line);

// The header lines an Originate writes. kBadPeer, kBadNumber or kBadContext, checked in that
// order, for a value that would not stay on its line.
struct OriginateLines {
  std::u16string channel, context, exten, callerid;
};
Error MakeOriginateLines(std::u16string_view peer, std::u16string_view number,
                         std::u16string_view context, OriginateLines& lines);

class SessionCore {
 public:
  static constexpr Millis kConnectTimeout{100};
  static constexpr Millis kLoginLineWait{10};
  static constexpr int kLoginAttempts = 100;
  static constexpr Millis kKeepAliveShortest{9000};
  static constexpr Millis kKeepAliveLongest{11000};
  static constexpr Millis kAnswerWait{5000};
  static constexpr Millis kStalledOutput{10000};
  static constexpr size_t kOutputLimit = 64 * 1024;
  // The driver stops reading while this much input waits for work.
  static constexpr size_t kInputLimit = 256 * 1024;
  static constexpr int kTurnIterations = 1001;
  static constexpr size_t kRememberedCalls = 256;
  // Retries while the exchange has been away less than kQuickRetriesFor: gaps of 0.5, 1, then
  // 1.6 s (at most 2 s with the variation); then 4 and 8 s; then 12 s, varied to 10-14 s.
  static constexpr Millis kQuickRetriesFor{15000};
  static constexpr Millis kSteadyRetryGap{12000};
  static constexpr Millis kNever = Millis::max();

  enum class State {
    kDown,           // no connection: a retry is due at NextDeadline, or the session ended
    kConnecting,     // a connect was asked for and has not finished
    kAwaitingLogin,  // connected, the login sent, its acceptance not yet read
    kLoggedIn,
    kAnswerDue,  // logged in, a keep-alive sent and nothing heard since
  };

  struct Requests {
    bool close = false;    // close the connection (before connecting again)
    bool connect = false;  // start a connect to Settings().host and port
  };

  // `seed` varies the keep-alive and retry gaps; components given different seeds drift apart.
  SessionCore(SessionSettings settings, uint64_t seed);
  ~SessionCore();

  const SessionSettings& Settings() const { return settings_; }

  // The initialisation's attempt. False, with nothing asked for, when the login or secret would
  // not stay on its header line.
  bool Start(Millis now);

  // What the network did.
  void ConnectSucceeded(Millis now);
  void ConnectFailed(Millis now);
  void Received(std::string_view bytes, Millis now);
  // The peer closed or reset the connection, or a send failed. Lines already received are still
  // worked; the drop takes effect once they are.
  void Closed(Millis now);
  // The system took this many bytes from the front of Output().
  void Sent(size_t bytes, Millis now);
  // The time has come for NextDeadline (or any other time: nothing happens early).
  void Advance(Millis now);

  // Works one turn of the received lines. True when lines are left for another turn.
  bool Work(Millis now);

  // What the driver should do.
  std::string_view Output() const { return std::string_view(output_).substr(output_start_); }
  Requests TakeRequests();
  // Callers of the incoming calls found since the last take, in order.
  std::vector<std::u16string> TakeCalls();
  Millis NextDeadline() const;
  // False while kInputLimit bytes of input wait for work.
  bool WantsInput() const { return input_.BufferedBytes() < kInputLimit; }

  bool LoggedIn() const { return state_ == State::kLoggedIn || state_ == State::kAnswerDue; }
  // The initialisation's login failed: nothing more will happen.
  bool Ended() const { return ended_; }

  // Queues an Originate action from `peer` ("101" for a SIP peer, or a whole channel such as
  // "PJSIP/101") to `number` in `context`. A bad value (see MakeOriginateLines), kNotConnected
  // while no login is accepted, kOutputFull while the exchange is not taking actions; nothing is
  // queued then.
  Error Originate(std::u16string_view peer, std::u16string_view number, std::u16string_view context,
                  Millis now);
  // Originate with an ActionID of its own, handed back in `request_id` (left as it was on an
  // error); with tracking on, the records of that call carry it.
  Error Call(std::u16string_view peer, std::u16string_view number, std::u16string_view context,
             Millis now, std::string& request_id);

  // The journal. Tracking off forgets the calls being followed; records already made still
  // wait. Without a clock the records' time is 0.
  void SetTracking(bool on);
  bool Tracking() const { return tracking_; }
  void SetUtcClock(UtcClock clock) { utc_clock_ = clock; }
  // The last greeting said manager protocol 1.x: such an exchange gives no records.
  bool OlderExchange() const { return older_exchange_; }
  // Records waiting, at most RecordQueue::kMaxRecords (an overflow marker counts as one).
  size_t RecordsWaiting() const { return waiting_.Waiting(); }
  // True once after records have come since the last time it was asked.
  bool RecordsArrived() { return std::exchange(records_arrived_, false); }
  // The waiting records, oldest first; they are gone from here.
  RecordQueue TakeRecords() { return waiting_.Take(); }
  // Records older than any made here (earlier sessions' not yet taken): they wait first, under
  // the same cap, and count in RecordsWaiting.
  void KeepOlderRecords(RecordQueue older);

 private:
  friend struct SessionCoreProbe;  // the tests read the state
  void BeginAttempt(Millis now);
  void AttemptFailed(Millis now);
  void Accepted(Millis now);
  void Drop(Millis now);
  void ClearConnection();
  void ScheduleRetry(Millis now);
  void SendKeepAlive(Millis now);
  void Queue(const std::string& bytes, Millis now);
  void FinishClose(Millis now);
  void Announce(const DialCall& call);
  Error Call(std::u16string_view peer, std::u16string_view number, std::u16string_view context,
             Millis now, std::string& request_id, bool with_id);
  std::string NextActionId();
  int64_t UtcNow() const { return utc_clock_ ? utc_clock_() : 0; }
  void ReadGreeting(std::string_view line);
  void UpdateJournal();
  void FeedJournal(const ManagerBlock& block, Millis now);
  void CollectRecords();
  void Resync(Millis now);
  Millis Vary(Millis planned, int percent);
  Millis KeepAliveGap();

  SessionSettings settings_;
  std::string login_bytes_;
  uint64_t random_;

  State state_ = State::kDown;
  bool first_attempt_ = true;
  bool ended_ = false;
  bool closing_ = false;  // the peer has gone; buffered lines are still to be worked
  Requests requests_;

  Millis connect_deadline_{0};
  int login_attempts_ = 0;
  Millis login_line_deadline_{0};
  Millis keep_alive_at_{0};
  Millis answer_deadline_{0};
  Millis down_since_{0};
  Millis retry_at_{0};
  int quick_retries_ = 0;
  int late_retries_ = 0;
  Millis output_progress_{0};  // the last time output moved, or began to wait

  LineBuffer input_;
  // The dial reader's lines, and with the journal on the tracker's blocks, read once. The
  // tracker reads nothing else; the blocks of the other events are passed over at their first
  // line.
  ManagerReader reader_{CallTracker::kEventsRead};
  std::vector<DialCall> found_;
  std::string output_;
  size_t output_start_ = 0;
  std::vector<std::u16string> calls_;
  std::deque<std::string> announced_;  // Linkedids, oldest first
  std::unordered_set<std::string> announced_set_;
  Pattern extension_;  // compiled once: announcements and the tracker's watched phones

  // Action ids: "dorvex-<n>-<tag>", the tag fixed per session.
  uint64_t actions_ = 0;
  std::string id_tag_;

  bool tracking_ = false;
  bool greeting_due_ = false;  // the connection's first line is still to come
  bool older_exchange_ = false;
  bool journal_ = false;  // tracking on an exchange that gives records: lines go to the tracker
  UtcClock utc_clock_ = nullptr;
  std::unique_ptr<CallTracker> tracker_;  // made when tracking is first switched on
  RecordQueue waiting_;
  bool records_arrived_ = false;
};

}  // namespace dorvex
