#include "tools/fake_exchange/switchboard.h"

#include <algorithm>
#include <cstdio>
#include <utility>

namespace dorvex::fake {

namespace {

// The seconds part of the first Uniqueid, as in the recordings; later ones count on from it.
constexpr uint64_t kFirstSecond = 1798672549;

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

std::string BridgeLines(const std::string& id, const char* technology, int channels) {
  return "BridgeUniqueid: " + id + "\r\nBridgeType: basic\r\nBridgeTechnology: " + technology +
         "\r\nBridgeCreator: <unknown>\r\nBridgeName: <unknown>\r\nBridgeNumChannels: " +
         std::to_string(channels) + "\r\nBridgeVideoSourceMode: none\r\n";
}

std::string Duration(std::chrono::steady_clock::duration age) {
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
  ~Script() { Flush({}); }

  Time at() const { return at_; }
  // Ends the step being written (with a log line) and starts the next at `t`.
  void Then(Time t, std::string log = {}) {
    Flush(std::move(log));
    at_ = t;
  }
  void Flush(std::string log) {
    if (bytes_.empty()) return;
    board_.steps_.push_back({at_, std::move(bytes_), std::move(log)});
    bytes_.clear();
  }
  void Raw(const std::string& block) { bytes_ += block; }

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

std::string Switchboard::NextChannel(const std::string& peer) {
  char id[16];
  std::snprintf(id, sizeof id, "%08x", static_cast<unsigned>(next_channel_++));
  return "PJSIP/" + peer + "-" + id;
}

std::string Switchboard::NextUniqueid(Time at) {
  if (!have_origin_) {
    have_origin_ = true;
    origin_ = at;
  }
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(at - origin_).count();
  return std::to_string(kFirstSecond + static_cast<uint64_t>(std::max<int64_t>(0, seconds))) + "." +
         std::to_string(next_sequence_++);
}

std::string Switchboard::NextBridge() {
  char id[40];
  const unsigned n = next_bridge_++;
  std::snprintf(id, sizeof id, "%08x-d0e5-4c1a-9f3b-%012x", 0x37eda144u + n * 0x1001u, n + 1);
  return id;
}

std::string Switchboard::PlaceCall(const CallPlan& plan, Time start) {
  Script s(*this, start);
  Leg caller;
  caller.channel = NextChannel(plan.caller);
  caller.state = 4;
  caller.number = plan.caller;
  caller.name = plan.caller_name.empty() ? plan.caller : plan.caller_name;
  caller.context = plan.context;
  caller.exten = plan.callee;
  caller.uniqueid = caller.linkedid = NextUniqueid(start);
  caller.application = "Dial";
  caller.application_data = "PJSIP/" + plan.callee + ",10";
  caller.created = start;
  s.About("Newchannel", caller);

  Leg callee;
  callee.channel = NextChannel(plan.callee);
  callee.number = callee.name = "<unknown>";
  callee.context = plan.context;
  callee.exten = "s";
  callee.uniqueid = NextUniqueid(start);
  callee.linkedid = caller.linkedid;
  callee.application = "AppDial";
  callee.application_data = "(Outgoing Line)";
  callee.created = start;
  s.About("Newchannel", callee);
  callee.number = plan.callee;
  callee.connected_number = caller.number;
  callee.connected_name = caller.name;
  callee.exten = plan.callee;
  s.About("NewCallerid", callee, "CID-CallingPres: 0 (Presentation Allowed, Not Screened)\r\n");
  s.About("NewConnectedLine", callee);
  s.Dial("DialBegin", &caller, callee, "DialString: " + plan.callee + "\r\n");
  caller.connected_number = plan.callee;
  caller.connected_name = "<unknown>";
  s.About("NewConnectedLine", caller);

  const std::string call =
      "the call " + caller.linkedid + " from " + plan.caller + " to " + plan.callee;
  const Time ends = start + plan.ring_for;
  if (plan.end == CallEnd::kBusy) {
    s.Then(ends, call + " is dialled");
    s.About("HangupRequest", callee, "Cause: 17\r\nTechCause: 486\r\n");
    s.Dial("DialEnd", &caller, callee, "DialStatus: BUSY\r\n");
    s.Hangup(callee, 17, "User busy", "486");
    caller.priority = 2;
    s.About("SoftHangupRequest", caller, "Cause: 16\r\n");
    s.Hangup(caller, 17, "User busy", "486");
    s.Flush(call + ": busy");
    return caller.linkedid;
  }
  callee.state = 5;
  s.About("Newstate", callee);
  s.Dial("DialState", &caller, callee, "DialStatus: RINGING\r\n");
  s.Then(ends, call + " rings");
  if (plan.end == CallEnd::kCallerCancels) {
    s.About("HangupRequest", caller, "Cause: 127\r\nTechCause: 487\r\n");
    s.Dial("DialEnd", &caller, callee, "DialStatus: CANCEL\r\n");
    s.About("SoftHangupRequest", caller, "Cause: 16\r\nTechCause: 487\r\n");
    s.Hangup(callee, 127, "Interworking, unspecified", "500");
    s.Hangup(caller, 127, "Interworking, unspecified", "487");
    s.Flush(call + ": the caller gave up");
    return caller.linkedid;
  }
  callee.state = 6;
  s.About("Newstate", callee);
  callee.exten.clear();  // the dialled channel leaves the dialplan as it answers
  s.Dial("DialEnd", &caller, callee, "DialStatus: ANSWER\r\n");
  caller.state = 6;
  s.About("Newstate", caller);
  const std::string bridge = NextBridge();
  callee.bridge = caller.bridge = bridge;
  s.Bridge("BridgeCreate", bridge, "simple_bridge", 0);
  s.Bridge("BridgeEnter", bridge, "simple_bridge", 1, &callee);
  s.Bridge("BridgeEnter", bridge, "simple_bridge", 2, &caller);
  s.Then(ends + plan.talk_for, call + " is answered");
  if (plan.end == CallEnd::kCalleeHangsUp) {
    s.About("HangupRequest", callee, "Cause: 16\r\n");
    callee.bridge = caller.bridge = {};
    s.Bridge("BridgeLeave", bridge, "native_rtp", 1, &callee);
    s.Bridge("BridgeLeave", bridge, "native_rtp", 0, &caller);
    s.Bridge("BridgeDestroy", bridge, "native_rtp", 0);
    s.Hangup(callee, 16, "Normal Clearing");
    s.About("SoftHangupRequest", caller, "Cause: 16\r\n");
    s.Hangup(caller, 16, "Normal Clearing");
  } else {
    s.About("HangupRequest", caller, "Cause: 16\r\n");
    callee.bridge = caller.bridge = {};
    s.Bridge("BridgeLeave", bridge, "native_rtp", 1, &caller);
    s.Bridge("BridgeLeave", bridge, "native_rtp", 0, &callee);
    s.About("SoftHangupRequest", caller, "Cause: 16\r\n");
    s.Bridge("BridgeDestroy", bridge, "native_rtp", 0);
    s.Hangup(caller, 16, "Normal Clearing");
    s.Hangup(callee, 16, "Normal Clearing");
  }
  s.Flush(call + ": " + CallEndName(plan.end));
  return caller.linkedid;
}

Switchboard::Placed Switchboard::PlaceOriginatedCall(
    const CallPlan& plan, Time start, std::chrono::milliseconds operator_ring,
    const std::function<std::string(const Placed&)>& originate_response) {
  Script s(*this, start);
  // The operator's phone: Asterisk places this leg itself, so it dials from nowhere.
  Leg op;
  op.channel = NextChannel(plan.caller);
  op.number = op.name = "<unknown>";
  op.context = plan.context;
  op.exten = "s";
  op.uniqueid = op.linkedid = NextUniqueid(start);
  op.application = "AppDial2";
  op.application_data = "(Outgoing Line)";
  op.created = start;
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
  const Time answered = start + operator_ring;
  s.Then(answered, call + ": " + plan.caller + " rings");
  op.state = 6;
  s.About("Newstate", op);
  s.Raw(originate_response(placed));
  s.Dial("DialEnd", nullptr, op, "DialStatus: ANSWER\r\n");

  // Up, the operator's channel runs the dialplan: it dials the number.
  Leg callee;
  callee.channel = NextChannel(plan.callee);
  callee.number = callee.name = "<unknown>";
  callee.context = plan.context;
  callee.exten = "s";
  callee.uniqueid = NextUniqueid(answered);
  callee.linkedid = op.linkedid;
  callee.application = "AppDial";
  callee.application_data = "(Outgoing Line)";
  callee.created = answered;
  s.About("Newchannel", callee);
  callee.number = plan.callee;
  callee.connected_number = op.number;
  callee.connected_name = op.name;
  callee.exten = plan.callee;
  s.About("NewCallerid", callee, "CID-CallingPres: 0 (Presentation Allowed, Not Screened)\r\n");
  s.About("NewConnectedLine", callee);
  op.exten = plan.callee;
  op.application = "Dial";
  op.application_data = "PJSIP/" + plan.callee + ",10";
  s.Dial("DialBegin", &op, callee, "DialString: " + plan.callee + "\r\n");
  op.connected_number = plan.callee;
  op.connected_name = "<unknown>";
  s.About("NewConnectedLine", op);

  const Time ends = answered + plan.ring_for;
  if (plan.end == CallEnd::kBusy) {
    s.Then(ends, call + ": " + plan.caller + " answered, " + plan.callee + " is dialled");
    s.About("HangupRequest", callee, "Cause: 17\r\nTechCause: 486\r\n");
    s.Dial("DialEnd", &op, callee, "DialStatus: BUSY\r\n");
    s.Hangup(callee, 17, "User busy", "486");
    op.priority = 2;
    s.About("SoftHangupRequest", op, "Cause: 16\r\n");
    s.Hangup(op, 17, "User busy", "486");
    s.Flush(call + ": busy");
    return placed;
  }
  callee.state = 5;
  s.About("Newstate", callee);
  s.Dial("DialState", &op, callee, "DialStatus: RINGING\r\n");
  s.Then(ends, call + ": " + plan.caller + " answered, " + plan.callee + " rings");
  if (plan.end == CallEnd::kCallerCancels) {
    s.About("HangupRequest", op, "Cause: 16\r\n");
    s.Dial("DialEnd", &op, callee, "DialStatus: CANCEL\r\n");
    s.About("SoftHangupRequest", op, "Cause: 16\r\n");
    s.Hangup(callee, 16, "Normal Clearing");
    s.Hangup(op, 16, "Normal Clearing");
    s.Flush(call + ": the caller gave up");
    return placed;
  }
  callee.state = 6;
  s.About("Newstate", callee);
  callee.exten.clear();
  s.Dial("DialEnd", &op, callee, "DialStatus: ANSWER\r\n");
  const std::string bridge = NextBridge();
  callee.bridge = op.bridge = bridge;
  s.Bridge("BridgeCreate", bridge, "simple_bridge", 0);
  s.Bridge("BridgeEnter", bridge, "simple_bridge", 1, &callee);
  s.Bridge("BridgeEnter", bridge, "simple_bridge", 2, &op);
  s.Then(ends + plan.talk_for, call + " is answered");
  callee.bridge = op.bridge = {};
  if (plan.end == CallEnd::kCalleeHangsUp) {
    s.About("HangupRequest", callee, "Cause: 16\r\n");
    s.Bridge("BridgeLeave", bridge, "native_rtp", 1, &callee);
    s.Bridge("BridgeLeave", bridge, "native_rtp", 0, &op);
    s.Bridge("BridgeDestroy", bridge, "native_rtp", 0);
    s.Hangup(callee, 16, "Normal Clearing");
    s.About("SoftHangupRequest", op, "Cause: 16\r\n");
    s.Hangup(op, 16, "Normal Clearing");
  } else {
    s.About("HangupRequest", op, "Cause: 16\r\n");
    s.Bridge("BridgeLeave", bridge, "native_rtp", 1, &op);
    s.About("SoftHangupRequest", op, "Cause: 16\r\n");
    s.Bridge("BridgeLeave", bridge, "native_rtp", 0, &callee);
    s.Bridge("BridgeDestroy", bridge, "native_rtp", 0);
    s.Hangup(op, 16, "Normal Clearing");
    s.Hangup(callee, 16, "Normal Clearing");
  }
  s.Flush(call + ": " + CallEndName(plan.end));
  return placed;
}

std::vector<Switchboard::Leg> Switchboard::LegsUp(Time now) const {
  // Each channel as its last snapshot by `now` shows it, in the order the channels came.
  std::vector<std::pair<Leg, bool>> legs;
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
  std::stable_sort(up.begin(), up.end(),
                   [](const Leg& a, const Leg& b) { return a.created < b.created; });
  return up;
}

size_t Switchboard::ChannelsUp(Time now) const { return LegsUp(now).size(); }

std::string Switchboard::ShowChannels(Time now, const std::string& id_line, size_t* count) const {
  const std::vector<Leg> up = LegsUp(now);
  std::string blocks;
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
