// The call journal as a state machine: fed the manager's blocks with the time they were read, it
// follows each call across its legs (Local channels, queues, ring groups, transfers, the legs an
// Originate places) and hands back records per call and watched phone: one "ringing", at most one
// "answered", one "ended", in that order. No socket, thread or clock: the time comes with each
// input, and the next deadline is handed back.
//
//   CallTracker tracker([&](std::string_view extension) { return watched(extension); });
//   tracker.Feed(block, now, utc_ms);        // every block read, in order
//   tracker.NoteRequest(id, channel, number) // before the "Call" method's Originate goes out
//   tracker.BeginResync(action_id, now, utc) // a login after a drop, CoreShowChannels just sent
//   tracker.Advance(now, utc_ms)             // at NextDeadline()
//   tracker.TakeRecords()                    // after each of these
//
// How it reads the exchange (Asterisk 12 and later, as recorded in tests/fixtures):
// - A channel is followed by its Uniqueid within the call (Linkedid) it was first seen in; a
//   phone is the peer part of a channel's name ("PJSIP/102-00000001" -> "102"), never a Local
//   channel. Legs a Local channel dials count as dialled by the channel that dialled it.
// - Incoming (the phone is dialled): "ringing" at its DialBegin, "answered" at its Up or its
//   DialEnd ANSWER, "ended" at its channel's Hangup: answered; busy (DialEnd BUSY, or cause 17
//   with no DialEnd); answeredElsewhere (cause 26, or another leg of the same dialler answered);
//   otherwise missed.
// - Outgoing (the phone's own channel rings the exchange: state Ring): "ringing" then, the number
//   being what it dialled; "answered" at a DialEnd ANSWER of that channel; "ended" at its Hangup:
//   answered, busy, noAnswer (NOANSWER, CANCEL), failed (CHANUNAVAIL, CONGESTION, ...), or by
//   the cause when it dialled nothing (17 busy; 0, 16, 18, 19, 31, 127 noAnswer; else failed).
// - An Originate's first leg (a DialBegin with no Channel) is the operator's outgoing call to the
//   number it goes on to dial, with the noted request's id; its own answer is not the call's.
// - ringSeconds runs from "ringing" to "answered" (or to the end), talkSeconds from "answered"
//   to the end; a call ended "unknown" counts to the last the tracker heard of it.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "telephony/ManagerBlock.h"

namespace dorvex {

using Millis = std::chrono::milliseconds;  // monotonic, from any fixed origin

struct CallRecord {
  enum class Event { kRinging, kAnswered, kEnded };
  enum class Direction { kIncoming, kOutgoing };
  enum class Outcome {
    kNone,  // on "ringing" and "answered"
    kAnswered,
    kAnsweredElsewhere,
    kMissed,
    kBusy,
    kNoAnswer,
    kFailed,
    kUnknown,
  };

  std::string call;  // the exchange's Linkedid
  Event event = Event::kRinging;
  Direction direction = Direction::kIncoming;
  std::string number;     // the other party's number
  std::string name;       // the other party's name, or empty
  std::string extension;  // the watched phone
  int64_t utc_ms = 0;     // when the event was read, Unix epoch ms
  std::string request;    // the "Call" method's id, or empty

  // "ended" only.
  Outcome outcome = Outcome::kNone;
  Millis ring{0};
  Millis talk{0};
  int cause = 0;
  std::string cause_text;
  std::string transferred_to;

  // The record as one JSON object with exactly the journal's keys ("ended" adds its own).
  std::string ToJson() const;
  void AppendJson(std::string& out) const;

  friend bool operator==(const CallRecord&, const CallRecord&) = default;
};

std::string_view EventText(CallRecord::Event event);
std::string_view DirectionText(CallRecord::Direction direction);
std::string_view OutcomeText(CallRecord::Outcome outcome);
// "2026-12-30T23:59:59.123Z".
std::string UtcText(int64_t utc_ms);
// Appends `text` as a JSON string, quotes included: control characters escaped, well-formed
// UTF-8 kept, each byte of ill-formed UTF-8 written as U+FFFD.
void AppendJsonString(std::string& out, std::string_view text);

namespace call_tracker {
using namespace tracked_header;
// A channel's state matters only when it rings the exchange (4: a phone calling) or is up (6).
inline constexpr EventRead kEventsRead[] = {
    {"Newchannel",
     NameSet({kEvent, kChannel, kChannelState, kUniqueid, kLinkedid, kExten}),
     kChannelState,
     {"4", "6"}},
    {"Newstate",
     NameSet({kEvent, kChannel, kChannelState, kUniqueid, kLinkedid, kExten}),
     kChannelState,
     {"4", "6"}},
    {"DialBegin", NameSet({kEvent, kChannel, kChannelState, kUniqueid, kLinkedid, kExten,
                           kCallerNum, kCallerName, kDestChannel, kDestUniqueid, kDestLinkedid})},
    {"DialEnd", NameSet({kEvent, kChannel, kUniqueid, kLinkedid, kDestUniqueid, kDialStatus})},
    {"Hangup", NameSet({kEvent, kUniqueid, kCause, kCauseText})},
    {"BlindTransfer", NameSet({kEvent, kResult, kTransfererUniqueid, kExtension})},
    {"AttendedTransfer", NameSet({kEvent, kResult, kOrigTransfererUniqueid, kSecondTransfererExten,
                                  kTargetCallerNum, kTargetChannel})},
    {"OriginateResponse",
     NameSet({kEvent, kResponse, kActionId, kChannel, kUniqueid, kExten, kReason})},
    {"CoreShowChannel", NameSet({kEvent, kActionId, kUniqueid, kLinkedid})},
    {"CoreShowChannelsComplete", NameSet({kEvent, kActionId})},
};
}  // namespace call_tracker

class CallTracker {
 public:
  // Asked once per extension while it is remembered: the same extension, the same answer.
  using WatchedPhone = std::function<bool(std::string_view extension)>;

  // Past these the oldest open call is ended "unknown", so memory per open call is bounded.
  static constexpr size_t kMaxOpenCalls = 1000;
  static constexpr size_t kMaxLegsPerCall = 32;
  // A call whose end never comes is ended "unknown" this long after it was last heard of.
  static constexpr Millis kLongestSilence = std::chrono::hours(12);
  static constexpr Millis kNever = Millis::max();
  // A phone whose channel hung up unanswered while its caller is still there may be rung again
  // in the same call (a queue's retry, a follow-me's next step); its "ended" waits this long
  // for that, unless the caller leaves or another phone answers first.
  static constexpr Millis kRingAgainWait{15000};
  // Requests noted for the "Call" method that no leg has claimed yet.
  static constexpr size_t kMaxPendingRequests = 64;

  // The events the tracker reads (an exchange's disabledevents must keep them), and of each
  // the headers it reads.
  static constexpr std::span<const EventRead> kEventsRead{call_tracker::kEventsRead};

  explicit CallTracker(WatchedPhone watched);
  ~CallTracker();
  CallTracker(const CallTracker&) = delete;
  CallTracker& operator=(const CallTracker&) = delete;

  // One block read from the exchange. `now` is monotonic (durations), `utc_ms` the Unix epoch
  // ms (the records' time).
  void Feed(const ManagerBlock& block, Millis now, int64_t utc_ms);
  // The same with the epoch ms read from `utc_clock` only if the block needs them (it makes a
  // record or starts to follow a phone), and then once.
  using UtcClock = int64_t (*)();
  void FeedWithUtcClock(const ManagerBlock& block, Millis now, UtcClock utc_clock);

  // The "Call" method is about to send an Originate for `channel` as written on the wire
  // ("PJSIP/101"), dialling `number`: the records of that call carry `request_id`.
  void NoteRequest(std::string request_id, std::string_view channel, std::string_view number);

  // A login after a drop; the core has just sent CoreShowChannels with `action_id`. Its list
  // comes through Feed: at its end every open call none of whose channels was listed ends
  // "unknown"; an error answer ends every open call "unknown".
  void BeginResync(std::string action_id, Millis now, int64_t utc_ms);

  // Ends "unknown" every call silent for kLongestSilence.
  void Advance(Millis now, int64_t utc_ms);
  Millis NextDeadline() const;

  // The records made since the last call, oldest first.
  std::vector<CallRecord> TakeRecords();
  bool HasRecords() const;
  // The same read in place, then let go keeping their room: for a reader that copies them.
  const std::vector<CallRecord>& Records() const;
  void ClearRecords();

  // Forgets every open call and pending request, making no record (tracking switched off).
  void Clear();

  size_t OpenCalls() const;

 private:
  void Read(const ManagerBlock& block, Millis now);
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace dorvex
