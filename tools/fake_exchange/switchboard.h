// The calls of the fake exchange, whole, as Asterisk 22 with PJSIP phones reports them on its
// manager interface: every event from the caller's Newchannel to the last Hangup, in the words,
// header order and framing of the recorded sessions (tests/fixtures/asterisk22/calls). One
// board per exchange: its sessions all hear the same calls, with the same channels, and a session
// that logs in mid-call hears the rest of them. No sockets and no clock: it is given the times.
//
// A call is planned whole and its events are kept as steps, each due at its time; a session
// takes the steps placed since it last looked. What CoreShowChannels lists follows from the
// same steps: the channels between their Newchannel and their Hangup, as they stand at the time
// asked.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace dorvex::fake {

using Clock = std::chrono::steady_clock;
using Time = Clock::time_point;

enum class CallEnd {
  kCallerHangsUp,  // answered; the caller ends it after talking (answered-caller-hangs-up)
  kCalleeHangsUp,  // answered; the callee ends it (answered-callee-hangs-up)
  kCallerCancels,  // never answered: the caller gives up while it rings (missed-caller-cancels)
  kBusy,           // the callee's phone answers busy at once, without ringing (busy)
};

struct CallPlan {
  std::string caller = "101";
  std::string callee = "102";
  // The caller's CallerIDName; empty: its number, as a PJSIP phone sends it (for the operator of
  // a click-to-call: <unknown>, as an Originate's Callerid of a bare number gives).
  std::string caller_name;
  std::string context = "live";
  // Of the channels: PJSIP/101-00000000. A click-to-call takes the Originate's (its Channel
  // SIP/101 gives SIP/101-00000000), as Asterisk names a channel after the driver asked for.
  std::string technology = "PJSIP";
  CallEnd end = CallEnd::kCallerHangsUp;
  // From the DialBegin to the answer, the cancel or the busy answer.
  std::chrono::milliseconds ring_for{1000};
  // From the answer to the hang-up; nothing when the call is not answered.
  std::chrono::milliseconds talk_for{2000};
};

const char* CallEndName(CallEnd end);

class Switchboard {
 public:
  struct Step {
    Time at;
    std::string bytes;  // whole event blocks
    std::string log;    // one line, or empty
  };

  // Plans an incoming call from plan.caller to plan.callee that starts at `start`. Returns the
  // Linkedid that names the call.
  std::string PlaceCall(const CallPlan& plan, Time start);
  // The click-to-call of an Originate (originate-to-number): the operator's phone `plan.caller`
  // is rung first and answers after `operator_ring`, then it dials `plan.callee`, which goes on
  // as `plan` says. The OriginateResponse block that `originate_response` makes of the
  // operator's channel goes out right after that phone is up. Returns that channel.
  struct Placed {
    std::string channel, uniqueid;
  };
  Placed PlaceOriginatedCall(const CallPlan& plan, Time start,
                             std::chrono::milliseconds operator_ring,
                             const std::function<std::string(const Placed&)>& originate_response);

  // As an exchange that restarts: every call ends at `now` without a word, its later steps
  // say nothing, and no channel is up any more. Returns how many were.
  size_t DropCalls(Time now);

  // Every step placed, in the order placed (not by time): a session takes those placed since it
  // last looked.
  size_t StepCount() const { return steps_.size(); }
  const Step& StepAt(size_t i) const { return steps_[i]; }

  // The CoreShowChannel blocks of the channels up at `now`, the newest first, each with the
  // `id_line` ("ActionID: x\r\n" or empty) second; `count` gets their number.
  std::string ShowChannels(Time now, const std::string& id_line, size_t* count) const;
  size_t ChannelsUp(Time now) const;

 private:
  // A channel as its events show it.
  struct Leg {
    std::string channel;
    int state = 0;  // 0 Down, 4 Ring, 5 Ringing, 6 Up
    std::string number, name, connected_number = "<unknown>", connected_name = "<unknown>";
    std::string context, exten;
    int priority = 1;
    std::string uniqueid, linkedid;
    std::string application, application_data, bridge;
    Time created{};
  };
  // What a channel was from `at` on; `up` false from its Hangup on.
  struct Snapshot {
    Time at;
    Leg leg;
    bool up = true;
  };
  class Script;
  std::vector<Leg> LegsUp(Time now) const;  // by creation
  void DialExtension(Script& s, Leg& from, const CallPlan& plan, const std::string& call);
  std::string NextChannel(const std::string& technology, const std::string& peer);
  std::string NextUniqueid(Time at);
  std::string NextBridge();

  std::vector<Step> steps_;
  std::vector<Snapshot> snapshots_;  // what a channel was from a time on
  uint32_t next_channel_ = 0;
  uint64_t next_sequence_ = 0;
  uint32_t next_bridge_ = 0;
  bool have_origin_ = false;
  Time origin_{};
};

}  // namespace dorvex::fake
