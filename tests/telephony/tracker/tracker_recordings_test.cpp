// The tracker on every recorded session of tests/fixtures: each played in pieces of 1, 7 and
// 64 bytes at the times of its timeline, watching one phone at a time, against the records a
// person reading the session expects (fixtures/asterisk*/calls/README.md).
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <set>
#include <tuple>

#include "telephony/tracker/json_reader.h"
#include "telephony/tracker/replay.h"

namespace dorvex::testing {
namespace {

using Direction = CallRecord::Direction;
using Event = CallRecord::Event;
using Outcome = CallRecord::Outcome;
// Directions are seen from the watched phone: one and the same call is Out in the rows of phone
// 101, which dialled it, and In in the rows of phone 102, which it rang.
constexpr Direction In = Direction::kIncoming;
constexpr Direction Out = Direction::kOutgoing;
constexpr Outcome kAnswered = Outcome::kAnswered;
constexpr Outcome kAnsweredElsewhere = Outcome::kAnsweredElsewhere;
constexpr Outcome kMissed = Outcome::kMissed;
constexpr Outcome kBusy = Outcome::kBusy;
constexpr Outcome kNoAnswer = Outcome::kNoAnswer;
constexpr Outcome kFailed = Outcome::kFailed;

// One expected record; `at_ms` is the time after the Login of the block that makes it.
struct Expected {
  // Ringing, Answered and Ended below fill this struct by position, so a field added, removed or
  // moved here has to be followed in all three brace lists.
  Event event;
  Direction direction;
  // `number` and `name` are the other party as the watched phone sees it, and `call` is the id
  // that ties the records of one call together. Phone 101 calling 102 expects number "102" and an
  // empty name, while 102 expects "101" for both, except in originate-to-number, where the name is
  // empty too.
  std::string number, name, call;
  int at_ms;
  // Ringing and Answered pass an explicit {} for the outcome, which gives the enum's zero value. A
  // record that is not an end must therefore carry that value to pass.
  Outcome outcome = Outcome::kNone;
  // Seconds, while the record keeps milliseconds; the test divides by 1000 before it compares. A
  // ring from 408 to 1416 ms is 1.008 s and is written 1.0.
  double ring = 0, talk = 0;
  int cause = 0;
  // `transferred_to` is set just on the end of the call that the watched phone passed on: in the
  // transfer sessions 102's incoming call ends with "103", and its own second call to 103 ends
  // with an empty text.
  std::string cause_text, transferred_to;
};

// Builds the first record of a phone's call. Outcome, times, cause and texts stay zero or empty
// and are still compared, so a ringing record that already carries one of them fails the test.
Expected Ringing(Direction d, std::string number, std::string name, std::string call, int at) {
  return {Event::kRinging,
          d,
          std::move(number),
          std::move(name),
          std::move(call),
          at,
          {},
          0,
          0,
          0,
          {},
          {}};
}
// Differs from Ringing in the event alone. The ring time is 0 here as well, because the length of
// the ringing is expected on the end record and not on the answer.
Expected Answered(Direction d, std::string number, std::string name, std::string call, int at) {
  return {Event::kAnswered,
          d,
          std::move(number),
          std::move(name),
          std::move(call),
          at,
          {},
          0,
          0,
          0,
          {},
          {}};
}
Expected Ended(Direction d, std::string number, std::string name, std::string call, int at,
               Outcome outcome, double ring, double talk, int cause, std::string cause_text,
               std::string transferred_to) {
  return {Event::kEnded,
          d,
          std::move(number),
          std::move(name),
          std::move(call),
          at,
          outcome,
          ring,
          talk,
          cause,
          std::move(cause_text),
          std::move(transferred_to)};
}

// One row is one session seen by one phone, so a session comes back once for each phone that gets
// records. The ring-group sessions have three rows: the caller 101, the phone 102 that lost the
// call and the phone 103 that took it.
struct SessionCase {
  std::string session;  // "asterisk22/busy" for fixtures/asterisk22/calls/busy
  std::string phone;    // the one watched phone
  // Compared index by index, so the order is part of what is expected. In attended-transfer, phone
  // 102 gets the ringing and answer of its second call between the answer and the end of its
  // first.
  std::vector<Expected> records;
};

// Sessions and phones not listed here make no records: the phone was never rung and never
// called (104, the unreachable one, has no channel at all), or the session saw only the end of
// the call (cut-mid-call) or logged in during it (status-during-call-write-*).
const std::vector<SessionCase>& Cases() {
  // Built on the first call and kept until the program ends, so the references the tests take into
  // it stay valid and an index means the same row to the generator, the test body and the naming
  // function. The two exchanges have separate rows because their times differ and so do some
  // causes: a caller who cancels leaves 102 with cause 16 on one and 127 on the other.
  static const std::vector<SessionCase> kCases = {
      {"asterisk20/answered-callee-hangs-up",
       "101",
       {
           Ringing(Out, "102", "", "1798672648.0", 408),
           Answered(Out, "102", "", "1798672648.0", 1416),
           Ended(Out, "102", "", "1798672648.0", 3420, kAnswered, 1.0, 2.0, 16, "Normal Clearing",
                 ""),
       }},
      {"asterisk20/answered-callee-hangs-up",
       "102",
       {
           Ringing(In, "101", "101", "1798672648.0", 408),
           Answered(In, "101", "101", "1798672648.0", 1416),
           Ended(In, "101", "101", "1798672648.0", 3420, kAnswered, 1.0, 2.0, 16, "Normal Clearing",
                 ""),
       }},
      {"asterisk20/answered-caller-hangs-up",
       "101",
       {
           Ringing(Out, "102", "", "1798672654.0", 410),
           Answered(Out, "102", "", "1798672654.0", 1417),
           Ended(Out, "102", "", "1798672654.0", 3422, kAnswered, 1.0, 2.0, 16, "Normal Clearing",
                 ""),
       }},
      {"asterisk20/answered-caller-hangs-up",
       "102",
       {
           Ringing(In, "101", "101", "1798672654.0", 411),
           Answered(In, "101", "101", "1798672654.0", 1417),
           Ended(In, "101", "101", "1798672654.0", 3422, kAnswered, 1.0, 2.0, 16, "Normal Clearing",
                 ""),
       }},
      {"asterisk20/attended-transfer",
       "101",
       {
           Ringing(Out, "102", "", "1798672703.0", 410),
           Answered(Out, "102", "", "1798672703.0", 1418),
           Ended(Out, "102", "", "1798672703.0", 9422, kAnswered, 1.0, 8.0, 16, "Normal Clearing",
                 ""),
       }},
      {"asterisk20/attended-transfer",
       "102",
       {
           Ringing(In, "101", "101", "1798672703.0", 411),
           Answered(In, "101", "101", "1798672703.0", 1418),
           Ringing(Out, "103", "", "1798672707.2", 3926),
           Answered(Out, "103", "", "1798672707.2", 4934),
           Ended(In, "101", "101", "1798672703.0", 6438, kAnswered, 1.0, 5.0, 16, "Normal Clearing",
                 "103"),
           Ended(Out, "103", "", "1798672707.2", 6439, kAnswered, 1.0, 1.5, 16, "Normal Clearing",
                 ""),
       }},
      {"asterisk20/attended-transfer",
       "103",
       {
           Ringing(In, "102", "102", "1798672707.2", 3926),
           Answered(In, "102", "102", "1798672707.2", 4934),
           Ended(In, "102", "102", "1798672707.2", 9423, kAnswered, 1.0, 4.5, 16, "Normal Clearing",
                 ""),
       }},
      {"asterisk20/blind-transfer",
       "101",
       {
           Ringing(Out, "102", "", "1798672694.0", 412),
           Answered(Out, "102", "", "1798672694.0", 1421),
           Ended(Out, "102", "", "1798672694.0", 6925, kAnswered, 1.0, 5.5, 16, "Normal Clearing",
                 ""),
       }},
      {"asterisk20/blind-transfer",
       "102",
       {
           Ringing(In, "101", "101", "1798672694.0", 413),
           Answered(In, "101", "101", "1798672694.0", 1421),
           Ended(In, "101", "101", "1798672694.0", 3424, kAnswered, 1.0, 2.0, 16, "Normal Clearing",
                 "103"),
       }},
      {"asterisk20/blind-transfer",
       "103",
       {
           Ringing(In, "101", "101", "1798672694.0", 3425),
           Answered(In, "101", "101", "1798672694.0", 4433),
           Ended(In, "101", "101", "1798672694.0", 6925, kAnswered, 1.0, 2.5, 16, "Normal Clearing",
                 ""),
       }},
      {"asterisk20/busy",
       "101",
       {
           Ringing(Out, "102", "", "1798672672.0", 411),
           Ended(Out, "102", "", "1798672672.0", 413, kBusy, 0.0, 0.0, 17, "User busy", ""),
       }},
      {"asterisk20/busy",
       "102",
       {
           Ringing(In, "101", "101", "1798672672.0", 412),
           Ended(In, "101", "101", "1798672672.0", 413, kBusy, 0.0, 0.0, 17, "User busy", ""),
       }},
      {"asterisk20/cut-mid-call-whole",
       "101",
       {
           Ringing(Out, "102", "", "1798672739.0", 410),
           Answered(Out, "102", "", "1798672739.0", 1418),
           Ended(Out, "102", "", "1798672739.0", 5423, kAnswered, 1.0, 4.0, 16, "Normal Clearing",
                 ""),
       }},
      {"asterisk20/cut-mid-call-whole",
       "102",
       {
           Ringing(In, "101", "101", "1798672739.0", 411),
           Answered(In, "101", "101", "1798672739.0", 1418),
           Ended(In, "101", "101", "1798672739.0", 5423, kAnswered, 1.0, 4.0, 16, "Normal Clearing",
                 ""),
       }},
      {"asterisk20/missed-caller-cancels",
       "101",
       {
           Ringing(Out, "102", "", "1798672659.0", 411),
           Ended(Out, "102", "", "1798672659.0", 3415, kNoAnswer, 3.0, 0.0, 0, "Unknown", ""),
       }},
      {"asterisk20/missed-caller-cancels",
       "102",
       {
           Ringing(In, "101", "101", "1798672659.0", 412),
           Ended(In, "101", "101", "1798672659.0", 3415, kMissed, 3.0, 0.0, 16, "Normal Clearing",
                 ""),
       }},
      {"asterisk20/no-answer",
       "101",
       {
           Ringing(Out, "4102", "", "1798672665.0", 412),
           Ended(Out, "4102", "", "1798672665.0", 4418, kNoAnswer, 4.0, 0.0, 16, "Normal Clearing",
                 ""),
       }},
      {"asterisk20/no-answer",
       "102",
       {
           Ringing(In, "101", "101", "1798672665.0", 413),
           Ended(In, "101", "101", "1798672665.0", 4418, kMissed, 4.0, 0.0, 16, "Normal Clearing",
                 ""),
       }},
      {"asterisk20/originate-busy",
       "101",
       {
           Ringing(Out, "102", "", "1798672721.0", 302),
           Ended(Out, "102", "", "1798672721.0", 303, kBusy, 0.0, 0.0, 17, "User busy", ""),
       }},
      {"asterisk20/originate-no-answer",
       "101",
       {
           Ringing(Out, "102", "", "1798672724.0", 302),
           Ended(Out, "102", "", "1798672724.0", 5308, kNoAnswer, 5.0, 0.0, 19,
                 "User alerting, no answer", ""),
       }},
      {"asterisk20/originate-to-number",
       "101",
       {
           Ringing(Out, "102", "", "1798672715.0", 302),
           Answered(Out, "102", "", "1798672715.0", 2317),
           Ended(Out, "102", "", "1798672715.0", 4312, kAnswered, 2.0, 2.0, 16, "Normal Clearing",
                 ""),
       }},
      {"asterisk20/originate-to-number",
       "102",
       {
           Ringing(In, "101", "", "1798672715.0", 1309),
           Answered(In, "101", "", "1798672715.0", 2317),
           Ended(In, "101", "", "1798672715.0", 4312, kAnswered, 1.0, 2.0, 16, "Normal Clearing",
                 ""),
       }},
      {"asterisk20/queue-abandoned",
       "101",
       {
           Ringing(Out, "3200", "", "1798672683.0", 410),
           Ended(Out, "3200", "", "1798672683.0", 3414, kNoAnswer, 3.0, 0.0, 0, "Unknown", ""),
       }},
      {"asterisk20/queue-abandoned",
       "102",
       {
           Ringing(In, "101", "101", "1798672683.0", 411),
           Ended(In, "101", "101", "1798672683.0", 3414, kMissed, 3.0, 0.0, 16, "Normal Clearing",
                 ""),
       }},
      {"asterisk20/queue-answered",
       "101",
       {
           Ringing(Out, "3200", "", "1798672677.0", 414),
           Answered(Out, "3200", "", "1798672677.0", 1421),
           Ended(Out, "3200", "", "1798672677.0", 3428, kAnswered, 1.0, 2.0, 16, "Normal Clearing",
                 ""),
       }},
      {"asterisk20/queue-answered",
       "102",
       {
           Ringing(In, "101", "101", "1798672677.0", 415),
           Answered(In, "101", "101", "1798672677.0", 1421),
           Ended(In, "101", "101", "1798672677.0", 3429, kAnswered, 1.0, 2.0, 16, "Normal Clearing",
                 ""),
       }},
      {"asterisk20/ring-group",
       "101",
       {
           Ringing(Out, "600", "", "1798672688.0", 411),
           Answered(Out, "600", "", "1798672688.0", 1420),
           Ended(Out, "600", "", "1798672688.0", 3427, kAnswered, 1.0, 2.0, 16, "Normal Clearing",
                 ""),
       }},
      {"asterisk20/ring-group",
       "102",
       {
           Ringing(In, "101", "101", "1798672688.0", 412),
           Ended(In, "101", "101", "1798672688.0", 1420, kAnsweredElsewhere, 1.0, 0.0, 26,
                 "Answered elsewhere", ""),
       }},
      {"asterisk20/ring-group",
       "103",
       {
           Ringing(In, "101", "101", "1798672688.0", 412),
           Answered(In, "101", "101", "1798672688.0", 1420),
           Ended(In, "101", "101", "1798672688.0", 3427, kAnswered, 1.0, 2.0, 16, "Normal Clearing",
                 ""),
       }},
      {"asterisk20/status-during-call",
       "101",
       {
           Ringing(Out, "102", "", "1798672732.0", 409),
           Answered(Out, "102", "", "1798672732.0", 1417),
           Ended(Out, "102", "", "1798672732.0", 5423, kAnswered, 1.0, 4.0, 16, "Normal Clearing",
                 ""),
       }},
      {"asterisk20/status-during-call",
       "102",
       {
           Ringing(In, "101", "101", "1798672732.0", 410),
           Answered(In, "101", "101", "1798672732.0", 1417),
           Ended(In, "101", "101", "1798672732.0", 5423, kAnswered, 1.0, 4.0, 16, "Normal Clearing",
                 ""),
       }},
      {"asterisk20/unavailable",
       "101",
       {
           Ringing(Out, "104", "", "1798672674.0", 413),
           Ended(Out, "104", "", "1798672674.0", 414, kFailed, 0.0, 0.0, 20, "Subscriber absent",
                 ""),
       }},
      {"asterisk22/answered-callee-hangs-up",
       "101",
       {
           Ringing(Out, "102", "", "1798672543.0", 415),
           Answered(Out, "102", "", "1798672543.0", 1420),
           Ended(Out, "102", "", "1798672543.0", 3426, kAnswered, 1.0, 2.0, 16, "Normal Clearing",
                 ""),
       }},
      {"asterisk22/answered-callee-hangs-up",
       "102",
       {
           Ringing(In, "101", "101", "1798672543.0", 417),
           Answered(In, "101", "101", "1798672543.0", 1420),
           Ended(In, "101", "101", "1798672543.0", 3425, kAnswered, 1.0, 2.0, 16, "Normal Clearing",
                 ""),
       }},
      {"asterisk22/answered-caller-hangs-up",
       "101",
       {
           Ringing(Out, "102", "", "1798672549.0", 410),
           Answered(Out, "102", "", "1798672549.0", 1416),
           Ended(Out, "102", "", "1798672549.0", 3421, kAnswered, 1.0, 2.0, 16, "Normal Clearing",
                 ""),
       }},
      {"asterisk22/answered-caller-hangs-up",
       "102",
       {
           Ringing(In, "101", "101", "1798672549.0", 412),
           Answered(In, "101", "101", "1798672549.0", 1416),
           Ended(In, "101", "101", "1798672549.0", 3421, kAnswered, 1.0, 2.0, 16, "Normal Clearing",
                 ""),
       }},
      {"asterisk22/attended-transfer",
       "101",
       {
           Ringing(Out, "102", "", "1798672600.0", 413),
           Answered(Out, "102", "", "1798672600.0", 1419),
           Ended(Out, "102", "", "1798672600.0", 9427, kAnswered, 1.0, 8.0, 16, "Normal Clearing",
                 ""),
       }},
      {"asterisk22/attended-transfer",
       "102",
       {
           Ringing(In, "101", "101", "1798672600.0", 414),
           Answered(In, "101", "101", "1798672600.0", 1419),
           Ringing(Out, "103", "", "1798672604.2", 3928),
           Answered(Out, "103", "", "1798672604.2", 4935),
           Ended(In, "101", "101", "1798672600.0", 6443, kAnswered, 1.0, 5.0, 16, "Normal Clearing",
                 "103"),
           Ended(Out, "103", "", "1798672604.2", 6444, kAnswered, 1.0, 1.5, 16, "Normal Clearing",
                 ""),
       }},
      {"asterisk22/attended-transfer",
       "103",
       {
           Ringing(In, "102", "102", "1798672604.2", 3929),
           Answered(In, "102", "102", "1798672604.2", 4935),
           Ended(In, "102", "102", "1798672604.2", 9427, kAnswered, 1.0, 4.5, 16, "Normal Clearing",
                 ""),
       }},
      {"asterisk22/blind-transfer",
       "101",
       {
           Ringing(Out, "102", "", "1798672590.0", 413),
           Answered(Out, "102", "", "1798672590.0", 1421),
           Ended(Out, "102", "", "1798672590.0", 6929, kAnswered, 1.0, 5.5, 16, "Normal Clearing",
                 ""),
       }},
      {"asterisk22/blind-transfer",
       "102",
       {
           Ringing(In, "101", "101", "1798672590.0", 415),
           Answered(In, "101", "101", "1798672590.0", 1421),
           Ended(In, "101", "101", "1798672590.0", 3425, kAnswered, 1.0, 2.0, 16, "Normal Clearing",
                 "103"),
       }},
      {"asterisk22/blind-transfer",
       "103",
       {
           Ringing(In, "101", "101", "1798672590.0", 3426),
           Answered(In, "101", "101", "1798672590.0", 4432),
           Ended(In, "101", "101", "1798672590.0", 6929, kAnswered, 1.0, 2.5, 16, "Normal Clearing",
                 ""),
       }},
      {"asterisk22/busy",
       "101",
       {
           Ringing(Out, "102", "", "1798672568.0", 414),
           Ended(Out, "102", "", "1798672568.0", 416, kBusy, 0.0, 0.0, 17, "User busy", ""),
       }},
      {"asterisk22/busy",
       "102",
       {
           Ringing(In, "101", "101", "1798672568.0", 415),
           Ended(In, "101", "101", "1798672568.0", 416, kBusy, 0.0, 0.0, 17, "User busy", ""),
       }},
      {"asterisk22/cut-mid-call-whole",
       "101",
       {
           Ringing(Out, "102", "", "1798672637.0", 413),
           Answered(Out, "102", "", "1798672637.0", 1419),
           Ended(Out, "102", "", "1798672637.0", 5427, kAnswered, 1.0, 4.0, 16, "Normal Clearing",
                 ""),
       }},
      {"asterisk22/cut-mid-call-whole",
       "102",
       {
           Ringing(In, "101", "101", "1798672637.0", 414),
           Answered(In, "101", "101", "1798672637.0", 1419),
           Ended(In, "101", "101", "1798672637.0", 5427, kAnswered, 1.0, 4.0, 16, "Normal Clearing",
                 ""),
       }},
      {"asterisk22/missed-caller-cancels",
       "101",
       {
           Ringing(Out, "102", "", "1798672555.0", 413),
           Ended(Out, "102", "", "1798672555.0", 3420, kNoAnswer, 3.0, 0.0, 127,
                 "Interworking, unspecified", ""),
       }},
      {"asterisk22/missed-caller-cancels",
       "102",
       {
           Ringing(In, "101", "101", "1798672555.0", 416),
           Ended(In, "101", "101", "1798672555.0", 3419, kMissed, 3.0, 0.0, 127,
                 "Interworking, unspecified", ""),
       }},
      {"asterisk22/no-answer",
       "101",
       {
           Ringing(Out, "4102", "", "1798672561.0", 412),
           Ended(Out, "4102", "", "1798672561.0", 4417, kNoAnswer, 4.0, 0.0, 16, "Normal Clearing",
                 ""),
       }},
      {"asterisk22/no-answer",
       "102",
       {
           Ringing(In, "101", "101", "1798672561.0", 414),
           Ended(In, "101", "101", "1798672561.0", 4417, kMissed, 4.0, 0.0, 0, "Unknown", ""),
       }},
      {"asterisk22/originate-busy",
       "101",
       {
           Ringing(Out, "102", "", "1798672618.0", 303),
           Ended(Out, "102", "", "1798672618.0", 304, kBusy, 0.0, 0.0, 17, "User busy", ""),
       }},
      {"asterisk22/originate-no-answer",
       "101",
       {
           Ringing(Out, "102", "", "1798672621.0", 304),
           Ended(Out, "102", "", "1798672621.0", 5310, kNoAnswer, 5.0, 0.0, 19,
                 "User alerting, no answer", ""),
       }},
      {"asterisk22/originate-to-number",
       "101",
       {
           Ringing(Out, "102", "", "1798672612.0", 304),
           Answered(Out, "102", "", "1798672612.0", 2317),
           Ended(Out, "102", "", "1798672612.0", 4314, kAnswered, 2.0, 2.0, 16, "Normal Clearing",
                 ""),
       }},
      {"asterisk22/originate-to-number",
       "102",
       {
           Ringing(In, "101", "", "1798672612.0", 1312),
           Answered(In, "101", "", "1798672612.0", 2317),
           Ended(In, "101", "", "1798672612.0", 4314, kAnswered, 1.0, 2.0, 16, "Normal Clearing",
                 ""),
       }},
      {"asterisk22/queue-abandoned",
       "101",
       {
           Ringing(Out, "3200", "", "1798672579.0", 412),
           Ended(Out, "3200", "", "1798672579.0", 3419, kNoAnswer, 3.0, 0.0, 127,
                 "Interworking, unspecified", ""),
       }},
      {"asterisk22/queue-abandoned",
       "102",
       {
           Ringing(In, "101", "101", "1798672579.0", 414),
           Ended(In, "101", "101", "1798672579.0", 3419, kMissed, 3.0, 0.0, 16, "Normal Clearing",
                 ""),
       }},
      {"asterisk22/queue-answered",
       "101",
       {
           Ringing(Out, "3200", "", "1798672573.0", 413),
           Answered(Out, "3200", "", "1798672573.0", 1420),
           Ended(Out, "3200", "", "1798672573.0", 3425, kAnswered, 1.0, 2.0, 16, "Normal Clearing",
                 ""),
       }},
      {"asterisk22/queue-answered",
       "102",
       {
           Ringing(In, "101", "101", "1798672573.0", 416),
           Answered(In, "101", "101", "1798672573.0", 1420),
           Ended(In, "101", "101", "1798672573.0", 3425, kAnswered, 1.0, 2.0, 16, "Normal Clearing",
                 ""),
       }},
      {"asterisk22/ring-group",
       "101",
       {
           Ringing(Out, "600", "", "1798672585.0", 412),
           Answered(Out, "600", "", "1798672585.0", 1422),
           Ended(Out, "600", "", "1798672585.0", 3427, kAnswered, 1.0, 2.0, 16, "Normal Clearing",
                 ""),
       }},
      {"asterisk22/ring-group",
       "102",
       {
           Ringing(In, "101", "101", "1798672585.0", 414),
           Ended(In, "101", "101", "1798672585.0", 1422, kAnsweredElsewhere, 1.0, 0.0, 26,
                 "Answered elsewhere", ""),
       }},
      {"asterisk22/ring-group",
       "103",
       {
           Ringing(In, "101", "101", "1798672585.0", 415),
           Answered(In, "101", "101", "1798672585.0", 1422),
           Ended(In, "101", "101", "1798672585.0", 3427, kAnswered, 1.0, 2.0, 16, "Normal Clearing",
                 ""),
       }},
      {"asterisk22/status-during-call",
       "101",
       {
           Ringing(Out, "102", "", "1798672629.0", 414),
           Answered(Out, "102", "", "1798672629.0", 1421),
           Ended(Out, "102", "", "1798672629.0", 5425, kAnswered, 1.0, 4.0, 16, "Normal Clearing",
                 ""),
       }},
      {"asterisk22/status-during-call",
       "102",
       {
           Ringing(In, "101", "101", "1798672629.0", 416),
           Answered(In, "101", "101", "1798672629.0", 1421),
           Ended(In, "101", "101", "1798672629.0", 5425, kAnswered, 1.0, 4.0, 16, "Normal Clearing",
                 ""),
       }},
      {"asterisk22/unavailable",
       "101",
       {
           Ringing(Out, "104", "", "1798672570.0", 413),
           Ended(Out, "104", "", "1798672570.0", 414, kFailed, 0.0, 0.0, 3,
                 "No route to destination", ""),
       }},
  };
  // Returned by reference: the callers index into it repeatedly, and a copy would leave the test's
  // `c` pointing into a temporary.
  return kCases;
}

// Puts "/calls" in front of the slash: "asterisk22/busy" becomes "asterisk22/calls/busy", the name
// under which FindRecording looks it up.
std::string RecordingName(const std::string& session) {
  // The session must contain a slash. Without one `find` gives npos, and the second substr below
  // throws std::out_of_range.
  const size_t slash = session.find('/');
  return session.substr(0, slash) + "/calls" + session.substr(slash);
}

// The Originate sessions send "Channel: SIP/101" or "PJSIP/101" and "Exten: 102".
ReplayOptions OptionsFor(std::string_view recording, size_t piece) {
  // The list of requests starts empty and stays so for sessions in which a phone dialled the call
  // itself; their records are expected to have an empty request.
  ReplayOptions options;
  options.piece = piece;
  // Takes the name with or without "/calls" in it, since it looks just for the slash and the
  // prefix "originate-". The first ten characters then tell the exchange, and with it the channel
  // technology that the request must name to match the recorded channel.
  if (recording.find("/originate-") != std::string_view::npos)
    options.requests.push_back(
        {"req-1", recording.substr(0, 10) == "asterisk20" ? "SIP/101" : "PJSIP/101", "102"});
  // The request is noted before the first byte is played. One noted later would miss the DialBegin
  // that claims it, and the records would come out without "req-1".
  return options;
}

// The JSON text serves as the description in failure messages, so a failing record shows all the
// values it carries.
std::string Describe(const CallRecord& record) { return record.ToJson(); }

// The first number is an index into Cases() and the second the piece size in bytes. Plain numbers
// keep the parameter cheap to copy; the row itself is looked up inside the test.
class RecordedSession : public ::testing::TestWithParam<std::tuple<size_t, size_t>> {};

// Plays one row's session with just its phone watched, then checks the records twice: their fields
// against the row, and their JSON against the same row. The piece size must make no difference, so
// the expectations do not depend on it.
TEST_P(RecordedSession, MakesTheExpectedRecords) {
  const SessionCase& c = Cases()[std::get<0>(GetParam())];
  const size_t piece = std::get<1>(GetParam());
  const std::string name = RecordingName(c.session);
  // The same search as in OptionsFor, so "req-1" is expected exactly where it was noted.
  const bool originate = name.find("/originate-") != std::string::npos;
  // The phone is filtered by the tracker itself and not afterwards, so a record for another phone
  // would show up here as an extra one.
  const std::vector<CallRecord> records =
      ReplayWatching(FindRecording(name), c.phone, OptionsFor(name, piece));

  // An assertion rather than an expectation, because the loop below indexes both lists with one
  // counter and would run past the shorter one. The lambda runs only on failure and lists all the
  // records that were made.
  ASSERT_EQ(records.size(), c.records.size()) << [&] {
    std::string all;
    for (const CallRecord& r : records) all += Describe(r) + "\n";
    return all;
  }();
  for (size_t i = 0; i < records.size(); ++i) {
    const CallRecord& got = records[i];
    const Expected& want = c.records[i];
    // Names the record in each failure below it, which would otherwise not tell which of the
    // compared records was meant.
    SCOPED_TRACE("record " + std::to_string(i) + ": " + Describe(got));
    EXPECT_EQ(got.event, want.event);
    EXPECT_EQ(got.direction, want.direction);
    EXPECT_EQ(got.number, want.number);
    EXPECT_EQ(got.name, want.name);
    // The extension is the watched phone in both directions; the other party is in `number`.
    EXPECT_EQ(got.extension, c.phone);
    EXPECT_EQ(got.call, want.call);
    // Both sides of an originated call carry the request: in originate-to-number the records of
    // the called phone 102 have "req-1" as well as those of 101.
    EXPECT_EQ(got.request, originate ? "req-1" : "");
    // Subtracting the start of the replay's clock gives the time after the Login again. An
    // expected 408 accepts 308 to 508 ms, so this does not settle the order of close events; the
    // index does.
    EXPECT_NEAR(static_cast<double>(got.utc_ms - kReplayUtcStart), want.at_ms, 100);
    EXPECT_EQ(got.outcome, want.outcome);
    // The tolerance of 0.1 s is what lets the rows hold rounded values: 1.008 s passes for 1.0,
    // while 1.2 s would not.
    EXPECT_NEAR(got.ring.count() / 1000.0, want.ring, 0.1);
    EXPECT_NEAR(got.talk.count() / 1000.0, want.talk, 0.1);
    EXPECT_EQ(got.cause, want.cause);
    EXPECT_EQ(got.cause_text, want.cause_text);
    EXPECT_EQ(got.transferred_to, want.transferred_to);

    // The JSON carries the same: exactly its keys, the values as read.
    std::map<std::string, std::string> numbers;
    // `numbers` receives the numbers as they are written in the JSON, by key. The parsed double
    // cannot tell "1.0" from "1", and the checks of the decimal point further down need that
    // difference.
    const std::optional<JsonObject> json = ReadJsonObject(got.ToJson(), &numbers);
    // Has to stop the test, since the lines below read through the optional.
    ASSERT_TRUE(json.has_value()) << got.ToJson();
    // Eight keys are common to all records: call, event, direction, number, name, extension, time
    // and request. An end adds outcome, ringSeconds, talkSeconds, cause, causeText and
    // transferredTo, which makes 14. With the size fixed and each of these looked up below, no
    // other key can be present.
    EXPECT_EQ(json->size(), want.event == Event::kEnded ? 14u : 8u);
    // A missing key makes `at` throw and a value of another JSON type makes `std::get` throw, so
    // these lines check the presence and the type as well as the text.
    EXPECT_EQ(std::get<std::string>(json->at("call")), want.call);
    EXPECT_EQ(std::get<std::string>(json->at("event")), EventText(want.event));
    EXPECT_EQ(std::get<std::string>(json->at("direction")), DirectionText(want.direction));
    EXPECT_EQ(std::get<std::string>(json->at("number")), want.number);
    EXPECT_EQ(std::get<std::string>(json->at("name")), want.name);
    EXPECT_EQ(std::get<std::string>(json->at("extension")), c.phone);
    // Compared with the record's own time and not with the row's, because the text has to match
    // exactly and the row is only good to 100 ms.
    EXPECT_EQ(std::get<std::string>(json->at("time")), UtcText(got.utc_ms));
    EXPECT_EQ(std::get<std::string>(json->at("request")), originate ? "req-1" : "");
    // For a ringing or an answer these keys must be absent, which the count of 8 above has already
    // checked.
    if (want.event == Event::kEnded) {
      EXPECT_EQ(std::get<std::string>(json->at("outcome")), OutcomeText(want.outcome));
      EXPECT_NEAR(std::get<double>(json->at("ringSeconds")), want.ring, 0.1);
      EXPECT_NEAR(std::get<double>(json->at("talkSeconds")), want.talk, 0.1);
      // The durations must be written with a decimal point even when they are whole, as "2.0" and
      // not "2".
      EXPECT_NE(numbers.at("ringSeconds").find('.'), std::string::npos);
      EXPECT_NE(numbers.at("talkSeconds").find('.'), std::string::npos);
      // JSON has one kind of number, so the integer cause is read back as a double. Small integers
      // are exact in a double, and no tolerance is needed.
      EXPECT_EQ(std::get<double>(json->at("cause")), want.cause);
      EXPECT_EQ(std::get<std::string>(json->at("causeText")), want.cause_text);
      EXPECT_EQ(std::get<std::string>(json->at("transferredTo")), want.transferred_to);
    }
  }
}

// Gives each test a readable name: row "asterisk22/busy" for phone "101" in pieces of 7 becomes
// "asterisk22_busy_101_piece7". GoogleTest requires the names of a suite to be unique, so a
// session and phone may appear in just one row.
std::string CaseName(const ::testing::TestParamInfo<std::tuple<size_t, size_t>>& info) {
  const SessionCase& c = Cases()[std::get<0>(info.param)];
  std::string name = c.session + "_" + c.phone + "_piece" + std::to_string(std::get<1>(info.param));
  // GoogleTest accepts only letters, digits and underscores in a parameter name, so the slash and
  // the hyphens are replaced. The cast is needed because std::isalnum is undefined for a negative
  // char.
  for (char& ch : name)
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return name;
}

// Runs all rows with all piece sizes: 64 rows and 3 sizes make 192 tests. A size of 1 cuts between
// any two bytes, also inside a line end, and 7 cuts the lines at shifting places.
INSTANTIATE_TEST_SUITE_P(AllSessions, RecordedSession,
                         ::testing::Combine(::testing::Range<size_t>(0, Cases().size()),
                                            ::testing::Values<size_t>(1, 7, 64)),
                         CaseName);

// Every session, with every phone watched (and with all of them at once): per call and phone
// exactly one "ringing" first, at most one "answered", exactly one "ended" last; a phone left
// out of the table gets nothing.
TEST(RecordedSessions, EveryPhoneGetsOneRingingAtMostOneAnswerAndOneEnd) {
  // The rows as pairs of recording and phone. They are brought to the recordings' own names, since
  // they are compared with `recording.name` below.
  std::set<std::pair<std::string, std::string>> listed;
  for (const SessionCase& c : Cases()) listed.insert({RecordingName(c.session), c.phone});
  // Without a fixed count, a fixture that failed to be built in would just shorten the loop and
  // the test would still pass.
  ASSERT_EQ(AllRecordings().size(), 38u) << "19 sessions of each exchange";
  for (const Recording& recording : AllRecordings()) {
    SCOPED_TRACE(std::string(recording.name));
    for (const std::string phone : {"101", "102", "103", "104"}) {
      const std::vector<CallRecord> records =
          ReplayWatching(recording, phone, OptionsFor(recording.name, 64));
      // Phones with a row are compared in detail by RecordedSession; what is left to check here is
      // that the others get nothing at all.
      if (!listed.count({std::string(recording.name), phone})) {
        EXPECT_TRUE(records.empty())
            << phone << ": " << (records.empty() ? "" : Describe(records[0]));
      }
    }
    // One tracker that watches all phones, so legs of several phones are followed side by side and
    // must not mix up their records.
    CallTracker every([](std::string_view) { return true; });
    // The phone alone would not do as a key: in attended-transfer phone 102 has two calls in one
    // session, each with its own ringing and end.
    std::map<std::pair<std::string, std::string>, std::vector<Event>> seen;
    for (const CallRecord& r : Replay(recording, every, OptionsFor(recording.name, 7)))
      seen[{r.call, r.extension}].push_back(r.event);
    for (const auto& [key, events] : seen) {
      SCOPED_TRACE(key.first + " " + key.second);
      // Has to hold before the first and last events are read. Two events are a call that was
      // never answered, three one that was.
      ASSERT_GE(events.size(), 2u);
      EXPECT_EQ(events.front(), Event::kRinging);
      EXPECT_EQ(events.back(), Event::kEnded);
      // With the first and the last settled above, the middle one of three is the one place left
      // for an answer.
      if (events.size() == 3) {
        EXPECT_EQ(events[1], Event::kAnswered);
      }
      EXPECT_LE(events.size(), 3u);
    }
    // A leg that nothing closed would keep its call open here even though the records looked
    // complete.
    EXPECT_EQ(every.OpenCalls(), 0u) << "every call of the session ended";
  }
}

// The core hands the tracker its wall clock rather than its time: over every session, a block
// reads it at most once and only when it makes a record or starts to follow a phone, and the
// records are those of the same time given with every block.
int64_t clock_reads = 0;
// Each read gives a time one second after the one before: the first after a reset gives start +
// 1000 ms, the second start + 2000 ms. A block that read the clock twice would so get a visibly
// different time. The count lives outside the test because a plain function cannot capture it.
int64_t CountingUtcClock() { return kReplayUtcStart + 1000 * ++clock_reads; }

// Feeds two trackers side by side. One gets the clock to read when it needs the time, the other
// gets the time with each block, and their records must be equal after each block.
TEST(RecordedSessions, TheWallClockIsReadOnlyForABlockThatMakesARecord) {
  size_t blocks = 0, making = 0;
  int64_t reads = 0;
  for (const Recording& recording : AllRecordings()) {
    SCOPED_TRACE(std::string(recording.name));
    CallTracker lazy([](std::string_view) { return true; });
    CallTracker given([](std::string_view) { return true; });
    // Reset for each recording, as both trackers are new and their expected times count from the
    // first read.
    clock_reads = 0;
    for (const TimedManagerBlock& timed : ParsedBlocks(recording)) {
      const Millis now = kReplayStart + timed.at;
      const int64_t before = clock_reads;
      lazy.FeedWithUtcClock(timed.block, now, &CountingUtcClock);
      // The time that the other tracker's next read would give: after 4 reads it is start + 5000
      // ms, the value of the fifth. If that tracker did not read the clock for this block, the
      // same time is offered again with the next one.
      given.Feed(timed.block, now, kReplayUtcStart + 1000 * (before + 1));
      const std::vector<CallRecord> made = lazy.TakeRecords();
      // Compares whole records, so a time taken from any other read than this block's shows as a
      // difference.
      EXPECT_EQ(made, given.TakeRecords());
      // Holds for blocks without records too: starting to follow a phone may cost one read, and it
      // must not cost two.
      EXPECT_LE(clock_reads - before, 1);
      if (!made.empty()) {
        EXPECT_EQ(clock_reads - before, 1) << "a block that made a record read the clock";
        ++making;
      }
      ++blocks;
    }
    // Added up here because the counter starts from 0 again with the next recording.
    reads += clock_reads;
  }
  // Guards the checks inside the loop, which would hold trivially if hardly any block made a
  // record.
  EXPECT_GT(making, 100u);
  // A limit for the whole run: with 4000 blocks, fewer than 1000 reads. It leaves room for the
  // reads of blocks that begin to follow a phone but make no record yet.
  EXPECT_LT(reads, static_cast<int64_t>(blocks) / 4) << "most blocks make no record";
}
}  // namespace
}  // namespace dorvex::testing
