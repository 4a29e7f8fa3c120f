/*
 * Writes whole phone calls out in advance as Asterisk manager events. Placing a call runs a Script
 * from the first Newchannel to the last Hangup in one go, and stamps each group of events with the
 * time it falls due; nothing here waits or sends. That leaves two records on the board: the steps,
 * with bytes and a log line for each due time, and snapshots of the channels, from which listing,
 * counting and dropping work out who is up at a given moment. Plain calls and click-to-calls
 * differ in how the first leg comes up, then share the code that dials the extension.
 */
#include "tools/fake_exchange/switchboard.h"

#include <algorithm>
#include <cstdio>
#include <utility>

namespace dorvex::fake {

namespace {

// The seconds part of the first Uniqueid, as in the recordings; later ones count on from it.
constexpr uint64_t kFirstSecond = 1798672549;

// States with no case here read "Unknown". The calls below move their legs through 4, 5 and 6.
const char* StateDesc(int state) {
  switch (state) {
    case 0:
      return "Down";
    case 4:
      return "Ring";
    case 5:
      return "Ringing";
    case 6:
      return "Up";
  }
  return "Unknown";
}

// `channels` is the number in the bridge after the event, so a first BridgeEnter says 1 and the
// last BridgeLeave says 0.
std::string BridgeLines(const std::string& id, const char* technology, int channels) {
  return "BridgeUniqueid: " + id + "\r\nBridgeType: basic\r\nBridgeTechnology: " + technology +
         "\r\nBridgeCreator: <unknown>\r\nBridgeName: <unknown>\r\nBridgeNumChannels: " +
         std::to_string(channels) + "\r\nBridgeVideoSourceMode: none\r\n";
}

// Hours are not wrapped into days: 3725 s gives "01:02:05", and 100 hours give "100:00:00".
std::string Duration(std::chrono::steady_clock::duration age) {
  // A channel created later than the moment asked about would give a negative age; it shows as
  // zero.
  const auto s =
      std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(age).count());
  char text[32];
  std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld", static_cast<long long>(s / 3600),
                static_cast<long long>(s / 60 % 60), static_cast<long long>(s % 60));
  return text;
}

}  // namespace

const char* CallEndName(CallEnd end) {
  switch (end) {
    case CallEnd::kCallerHangsUp:
      return "the caller hangs up";
    case CallEnd::kCalleeHangsUp:
      return "the callee hangs up";
    case CallEnd::kCallerCancels:
      return "the caller cancels";
    case CallEnd::kBusy:
      return "busy";
  }
  return "";
}

// Writes one call's events: each event is rendered from the legs as they stand, and the legs it
// shows are kept as snapshots for CoreShowChannels. Events written at one time go out as one step.
class Switchboard::Script {
 public:
  Script(Switchboard& board, Time at) : board_(board), at_(at) {}
  // Events still unwritten when the script ends go out without a log line. A path that wants its
  // last line logged has to call Flush itself first.
  ~Script() { Flush({}); }

  Time at() const { return at_; }
  // Ends the step being written (with a log line) and starts the next at `t`.
  void Then(Time t, std::string log = {}) {
    // The flush must come before the time changes: the events written so far belong to the old
    // time, and `log` describes them, not what follows.
    Flush(std::move(log));
    at_ = t;
  }
  void Flush(std::string log) {
    // With no events there is no step, and the log line is dropped too.
    if (bytes_.empty()) return;
    board_.steps_.push_back({at_, std::move(bytes_), std::move(log)});
    bytes_.clear();
  }
  // Takes finished event or response blocks, closing empty line included. Unlike the event methods
  // it keeps no snapshot.
  void Raw(const std::string& block) { bytes_ += block; }

  // `p` goes in front of every header name, so "Dest" turns Channel into DestChannel and Uniqueid
  // into DestUniqueid. That is how a dial event carries two legs without a clash.
  static std::string Lines(const Leg& l, const std::string& p = {}) {
    return p + "Channel: " + l.channel + "\r\n" + p + "ChannelState: " + std::to_string(l.state) +
           "\r\n" + p + "ChannelStateDesc: " + StateDesc(l.state) + "\r\n" + p +
           "CallerIDNum: " + l.number + "\r\n" + p + "CallerIDName: " + l.name + "\r\n" + p +
           "ConnectedLineNum: " + l.connected_number + "\r\n" + p +
           "ConnectedLineName: " + l.connected_name + "\r\n" + p + "Language: en\r\n" + p +
           "AccountCode: \r\n" + p + "Context: " + l.context + "\r\n" + p + "Exten: " + l.exten +
           "\r\n" + p + "Priority: " + std::to_string(l.priority) + "\r\n" + p +
           "Uniqueid: " + l.uniqueid + "\r\n" + p + "Linkedid: " + l.linkedid + "\r\n";
  }

  // An event about one channel, with what follows its channel lines.
  void About(const char* name, const Leg& leg, const std::string& tail = {}) {
    // `tail` must be complete header lines, each with its own line end, since Event adds only the
    // empty line that closes the block.
    Event(name, Lines(leg) + tail);
    Keep(leg);
  }
  // A dial event: the dialling channel (none for a leg Asterisk places itself) and the dialled.
  void Dial(const char* name, const Leg* from, const Leg& to, const std::string& tail) {
    Event(name, (from ? Lines(*from) : std::string()) + Lines(to, "Dest") + tail);
    if (from) Keep(*from);
    Keep(to);
  }
  void Bridge(const char* name, const std::string& id, const char* technology, int channels,
              const Leg* leg = nullptr) {
    Event(name, BridgeLines(id, technology, channels) + (leg ? Lines(*leg) : std::string()));
    if (leg) Keep(*leg);
  }
  void Hangup(const Leg& leg, int cause, const char* text, const char* tech_cause = nullptr) {
    Event("Hangup", Lines(leg) + "Cause: " + std::to_string(cause) + "\r\nCause-txt: " + text +
                        "\r\n" +
                        (tech_cause ? std::string("TechCause: ") + tech_cause + "\r\n" : ""));
    // The snapshot is marked as down, where Keep would mark it up; this is what takes the channel
    // off the list from this time on.
    board_.snapshots_.push_back({at_, leg, false});
  }

 private:
  void Event(const char* name, const std::string& body) {
    bytes_ += std::string("Event: ") + name + "\r\nPrivilege: call,all\r\n" + body + "\r\n";
  }
  void Keep(const Leg& leg) { board_.snapshots_.push_back({at_, leg, true}); }

  Switchboard& board_;
  Time at_;
  std::string bytes_;
};

// The counter is printed as eight hex digits: peer 100 with the counter at 26 ends in
// "/100-0000001a".
std::string Switchboard::NextChannel(const std::string& technology, const std::string& peer) {
  char id[16];
  std::snprintf(id, sizeof id, "%08x", static_cast<unsigned>(next_channel_++));
  return technology + "/" + peer + "-" + id;
}

// The first id asked for fixes the origin, and later ones add the whole seconds since then: 5 s
// on, the part before the dot is 1798672554. The sequence number after the dot keeps ids of the
// same second apart. A time before the origin counts as zero seconds, which also keeps a negative
// number out of the unsigned cast.
std::string Switchboard::NextUniqueid(Time at) {
  if (!have_origin_) {
    have_origin_ = true;
    origin_ = at;
  }
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(at - origin_).count();
  return std::to_string(kFirstSecond + static_cast<uint64_t>(std::max<int64_t>(0, seconds))) + "." +
         std::to_string(next_sequence_++);
}

// Both ends of the id vary with the counter, the middle is fixed: n = 1 gives 37edb145 at the
// front and 000000000002 at the back.
std::string Switchboard::NextBridge() {
  char id[40];
  const unsigned n = next_bridge_++;
  std::snprintf(id, sizeof id, "%08x-d0e5-4c1a-9f3b-%012x", 0x37eda144u + n * 0x1001u, n + 1);
  return id;
}

// From the dialling channel `from` (the caller's, or the operator's once it is up) to the
// extension, and on to the end the plan asks for. The steps of `s` are named after `call`.
void Switchboard::DialExtension(Script& s, Leg& from, const CallPlan& plan,
                                const std::string& call) {
  // Taken before anything changes `from`, because a plain caller's state also becomes 6 on answer,
  // and the later branches need to know how the call began.
  const bool from_up = from.state == 6;  // an originated call: its dialling channel answered
  const Time dialled = s.at();
  Leg callee;
  callee.channel = NextChannel(plan.technology, plan.callee);
  callee.number = callee.name = "<unknown>";
  callee.context = plan.context;
  callee.exten = "s";
  callee.uniqueid = NextUniqueid(dialled);
  // The shared Linkedid is what ties the two legs into one call; the Uniqueid stays the leg's own.
  callee.linkedid = from.linkedid;
  callee.application = "AppDial";
  callee.application_data = "(Outgoing Line)";
  callee.created = dialled;
  s.About("Newchannel", callee);
  callee.number = plan.callee;
  callee.connected_number = from.number;
  callee.connected_name = from.name;
  callee.exten = plan.callee;
  s.About("NewCallerid", callee, "CID-CallingPres: 0 (Presentation Allowed, Not Screened)\r\n");
  s.About("NewConnectedLine", callee);
  from.exten = plan.callee;
  from.application = "Dial";
  from.application_data = plan.technology + "/" + plan.callee + ",10";
  s.Dial("DialBegin", &from, callee, "DialString: " + plan.callee + "\r\n");
  // Set only after DialBegin, so that event still shows the caller's connected line as it was
  // before the dial.
  from.connected_number = plan.callee;
  from.connected_name = "<unknown>";
  s.About("NewConnectedLine", from);

  // Counted from the dial, not from the start of the call. With ring_for 1 s and talk_for 2 s the
  // steps fall at 0, 1 and 3 s after it; a busy or cancelled call ends with the one at 1 s.
  const Time ends = dialled + plan.ring_for;
  if (plan.end == CallEnd::kBusy) {  // the phone answers 486 Busy Here at once: no ringing
    // The busy answer still comes ring_for after the dial; only the ringing events are left out.
    s.Then(ends, call + ": " + plan.callee + " is dialled");
    s.About("HangupRequest", callee, "Cause: 17\r\nTechCause: 486\r\n");
    s.Dial("DialEnd", &from, callee, "DialStatus: BUSY\r\n");
    s.Hangup(callee, 17, "User busy", "486");
    from.priority = 2;  // the dialplan goes on to its next step, the Hangup
    s.About("SoftHangupRequest", from, "Cause: 16\r\n");
    s.Hangup(from, 17, "User busy", "486");
    s.Flush(call + ": busy");
    return;
  }
  // Ringing belongs to the same step as the dial, so both go out together; the Then below closes
  // that step.
  callee.state = 5;
  s.About("Newstate", callee);
  s.Dial("DialState", &from, callee, "DialStatus: RINGING\r\n");
  s.Then(ends, call + ": " + plan.callee + " rings");
  if (plan.end == CallEnd::kCallerCancels) {
    if (from_up) {  // the operator puts the phone down: a BYE, not a CANCEL
      s.About("HangupRequest", from, "Cause: 16\r\n");
      s.Dial("DialEnd", &from, callee, "DialStatus: CANCEL\r\n");
      s.About("SoftHangupRequest", from, "Cause: 16\r\n");
      s.Hangup(callee, 16, "Normal Clearing");
      s.Hangup(from, 16, "Normal Clearing");
    } else {
      s.About("HangupRequest", from, "Cause: 127\r\nTechCause: 487\r\n");
      s.Dial("DialEnd", &from, callee, "DialStatus: CANCEL\r\n");
      s.About("SoftHangupRequest", from, "Cause: 16\r\nTechCause: 487\r\n");
      s.Hangup(callee, 127, "Interworking, unspecified", "500");
      s.Hangup(from, 127, "Interworking, unspecified", "487");
    }
    s.Flush(call + ": the caller gave up");
    return;
  }
  callee.state = 6;
  s.About("Newstate", callee);
  callee.exten.clear();  // the dialled channel leaves the dialplan as it answers
  s.Dial("DialEnd", &from, callee, "DialStatus: ANSWER\r\n");
  // An operator's channel announced its Newstate when it answered, before this dial, so only a
  // plain caller goes up here.
  if (!from_up) {
    from.state = 6;
    s.About("Newstate", from);
  }
  const std::string bridge = NextBridge();
  // Set before the BridgeEnter events, because the snapshots they keep supply the BridgeId of the
  // channel list while the two talk. It is cleared again once the talk is over.
  callee.bridge = from.bridge = bridge;
  s.Bridge("BridgeCreate", bridge, "simple_bridge", 0);
  s.Bridge("BridgeEnter", bridge, "simple_bridge", 1, &callee);
  s.Bridge("BridgeEnter", bridge, "simple_bridge", 2, &from);
  s.Then(ends + plan.talk_for, call + " is answered");
  // The bridge turns native_rtp once both are in; the orders are those of the recordings.
  callee.bridge = from.bridge = {};
  // Whoever hangs up leaves the bridge first and, unless it is the callee, is hung up first as
  // well.
  if (plan.end == CallEnd::kCalleeHangsUp) {
    s.About("HangupRequest", callee, "Cause: 16\r\n");
    s.Bridge("BridgeLeave", bridge, "native_rtp", 1, &callee);
    s.Bridge("BridgeLeave", bridge, "native_rtp", 0, &from);
    s.Bridge("BridgeDestroy", bridge, "native_rtp", 0);
    s.Hangup(callee, 16, "Normal Clearing");
    s.About("SoftHangupRequest", from, "Cause: 16\r\n");
    s.Hangup(from, 16, "Normal Clearing");
  } else {
    s.About("HangupRequest", from, "Cause: 16\r\n");
    s.Bridge("BridgeLeave", bridge, "native_rtp", 1, &from);
    // The dialling channel's SoftHangupRequest comes before the callee leaves the bridge if it is
    // an operator's, and after that if it is a plain caller's. Exactly one of the two conditions
    // holds.
    if (from_up) s.About("SoftHangupRequest", from, "Cause: 16\r\n");
    s.Bridge("BridgeLeave", bridge, "native_rtp", 0, &callee);
    if (!from_up) s.About("SoftHangupRequest", from, "Cause: 16\r\n");
    s.Bridge("BridgeDestroy", bridge, "native_rtp", 0);
    s.Hangup(from, 16, "Normal Clearing");
    s.Hangup(callee, 16, "Normal Clearing");
  }
  s.Flush(call + ": " + CallEndName(plan.end));
}

// The whole call is on the board when this returns, later steps included, so its id can be handed
// back at once.
std::string Switchboard::PlaceCall(const CallPlan& plan, Time start) {
  Script s(*this, start);
  Leg caller;
  caller.channel = NextChannel(plan.technology, plan.caller);
  caller.state = 4;
  caller.number = plan.caller;
  caller.name = plan.caller_name.empty() ? plan.caller : plan.caller_name;
  caller.context = plan.context;
  caller.exten = plan.callee;
  // The first channel gives the call its id: its own Uniqueid serves as the Linkedid of both legs.
  caller.uniqueid = caller.linkedid = NextUniqueid(start);
  caller.created = start;
  s.About("Newchannel", caller);
  DialExtension(s, caller, plan,
                "the call " + caller.linkedid + " from " + plan.caller + " to " + plan.callee);
  return caller.linkedid;
}

// With operator_ring 2 s, ring_for 1 s and talk_for 2 s, an answered call has steps at 0, 2, 3 and
// 5 s after `start`.
Switchboard::Placed Switchboard::PlaceOriginatedCall(
    const CallPlan& plan, Time start, std::chrono::milliseconds operator_ring,
    const std::function<std::string(const Placed&)>& originate_response) {
  Script s(*this, start);
  // The operator's phone: Asterisk places this leg itself, so it dials from nowhere.
  Leg op;
  op.channel = NextChannel(plan.technology, plan.caller);
  op.number = op.name = "<unknown>";
  op.context = plan.context;
  op.exten = "s";
  op.uniqueid = op.linkedid = NextUniqueid(start);
  op.application = "AppDial2";
  op.application_data = "(Outgoing Line)";
  op.created = start;
  // Channel name and Uniqueid stay fixed from here on, so they can be copied before the leg
  // changes further.
  const Placed placed{op.channel, op.uniqueid};
  s.About("Newchannel", op);
  op.number = plan.caller;
  op.name = plan.caller_name.empty() ? "<unknown>" : plan.caller_name;
  s.About("NewCallerid", op, "CID-CallingPres: 0 (Presentation Allowed, Not Screened)\r\n");
  op.connected_number = plan.caller;
  op.connected_name = op.name;
  s.About("NewConnectedLine", op);
  s.Dial("DialBegin", nullptr, op, "DialString: " + plan.caller + "\r\n");
  op.state = 5;
  s.About("Newstate", op);
  s.Dial("DialState", nullptr, op, "DialStatus: RINGING\r\n");

  const std::string call =
      "the click-to-call " + op.linkedid + " from " + plan.caller + " to " + plan.callee;
  s.Then(start + operator_ring, call + ": " + plan.caller + " rings");
  op.state = 6;
  s.About("Newstate", op);
  // The callback runs now, while the call is being written, not when the operator answers. Its
  // bytes go into the step of the answer, between Newstate and DialEnd, and so come due with it.
  s.Raw(originate_response(placed));
  s.Dial("DialEnd", nullptr, op, "DialStatus: ANSWER\r\n");
  // Up, the operator's channel runs the dialplan: it dials the number.
  op.context = plan.context;
  // The script's time is now the operator's answer, so the extension is dialled from that moment,
  // and state 6 marks this as an originated call.
  DialExtension(s, op, plan, call);
  return placed;
}

std::vector<Switchboard::Leg> Switchboard::LegsUp(Time now) const {
  // Each channel as its last snapshot by `now` shows it, in the order the channels came.
  std::vector<std::pair<Leg, bool>> legs;
  // A later entry replaces an earlier one of the same channel without comparing times. This works
  // because a call's snapshots are added in time order; those of different calls may interleave.
  for (const Snapshot& snap : snapshots_) {
    if (snap.at > now) continue;
    auto it = std::find_if(legs.begin(), legs.end(),
                           [&](const auto& l) { return l.first.uniqueid == snap.leg.uniqueid; });
    if (it == legs.end()) {
      legs.emplace_back(snap.leg, snap.up);
    } else {
      *it = {snap.leg, snap.up};
    }
  }
  std::vector<Leg> up;
  for (const auto& [leg, is_up] : legs) {
    if (is_up) up.push_back(leg);
  }
  // Calls need not be placed in the order they start, hence the sort. It has to be stable: a plain
  // call's two legs have the same creation time, and the caller must stay ahead of the callee.
  std::stable_sort(up.begin(), up.end(),
                   [](const Leg& a, const Leg& b) { return a.created < b.created; });
  return up;
}

// Future steps are emptied, not erased, because sessions refer to steps by index and erasing would
// shift them. Steps due at exactly `now` keep their events. The result is the number of channels
// that were up.
size_t Switchboard::DropCalls(Time now) {
  for (Step& step : steps_) {
    if (step.at > now) {
      step.bytes.clear();
      step.log.clear();
    }
  }
  const std::vector<Leg> up = LegsUp(now);
  for (const Leg& leg : up) snapshots_.push_back({now, leg, false});
  // Snapshots after `now` would bring the channels back.
  snapshots_.erase(std::remove_if(snapshots_.begin(), snapshots_.end(),
                                  [&](const Snapshot& s) { return s.at > now; }),
                   snapshots_.end());
  return up.size();
}

size_t Switchboard::ChannelsUp(Time now) const { return LegsUp(now).size(); }

// `id_line` goes into each block after the event name and must bring its own line end, or be
// empty. `count` is always written, so it may not be null.
std::string Switchboard::ShowChannels(Time now, const std::string& id_line, size_t* count) const {
  const std::vector<Leg> up = LegsUp(now);
  std::string blocks;
  // Walked backwards, so the newest channel comes first: in a plain call the callee is listed
  // before its caller.
  for (auto it = up.rbegin(); it != up.rend(); ++it) {
    blocks += "Event: CoreShowChannel\r\n" + id_line + Script::Lines(*it) +
              "Application: " + it->application + "\r\nApplicationData: " + it->application_data +
              "\r\nDuration: " + Duration(now - it->created) + "\r\nBridgeId: " + it->bridge +
              "\r\n\r\n";
  }
  *count = up.size();
  return blocks;
}

}  // namespace dorvex::fake
