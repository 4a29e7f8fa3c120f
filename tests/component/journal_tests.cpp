// The call journal through the host's view: TrackCalls, Call and TakeCallRecords on a component
// logged in to the fake exchange, which plays recorded Asterisk 22 bytes; sessions that drop in
// the middle of a call; and tracking off, which must leave the wire and the events as they were.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

#include "component/component_harness.h"
#include "fixtures/calls.h"
#include "support/journal_json.h"
#include "support/ports.h"
#include "tools/fake_exchange/exchange.h"

using namespace dorvex::test;
using dorvex::fake::Exchange;
using dorvex::fake::kScripted;
using std::chrono::milliseconds;

namespace {

const std::string kLogin = LoginBytes("test", "test");
constexpr char kOriginateBytes[] =
    "Action: Originate\r\nChannel: SIP/101\r\nContext: C\r\nExten: 2002\r\nPriority: 1\r\n"
    "Callerid: 101\r\nAsync: true\r\n\r\n";

// Text from the first `from` up to (not including) the first `to` after it; to the end for "".
std::string Cut(const std::string& text, std::string_view from, std::string_view to) {
  const size_t start = text.find(from);
  EXPECT_NE(start, std::string::npos) << from;
  if (start == std::string::npos) return std::string();
  const size_t end = to.empty() ? text.size() : text.find(to, start + from.size());
  EXPECT_NE(end, std::string::npos) << to;
  return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

std::string ReplaceAll(std::string text, std::string_view what, std::string_view with) {
  for (size_t at = text.find(what); at != std::string::npos;
       at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
  return text;
}

// The recorded answered call 101 -> 102, cut where the session can be dropped.
struct RecordedCall {
  RecordedCall() {
    const std::string all =
        std::string(reinterpret_cast<const char*>(kCallListRefused), kCallListRefusedSize);
    greeting = Cut(all, "Asterisk Call Manager/", "Response: Success");
    accepted = Cut(all, "Response: Success", "Event: Newchannel");
    // Ringing, answered and bridged, up to the client's own questions.
    until_talk = Cut(all, "Event: Newchannel", "Response: Error");
    refused = Cut(all, "Response: Error\r\nActionID: channels-1", "Event: HangupRequest");
    hangup = Cut(all, "Event: HangupRequest", "Response: Goodbye");
    const std::string other =
        std::string(reinterpret_cast<const char*>(kCallListed), kCallListedSize);
    listed = Cut(other, "Response: Success\r\nActionID: channels-1",
                 "Event: HangupRequest");  // the answer and its two channels
  }
  std::string greeting, accepted, until_talk, refused, hangup, listed;
};

// The answer of an exchange whose channels have all gone meanwhile.
std::string NothingListed() {
  return "Response: Success\r\nActionID: channels-1\r\nEventList: start\r\nMessage: Channels will "
         "follow\r\n\r\nEvent: CoreShowChannelsComplete\r\nActionID: channels-1\r\nEventList: "
         "Complete\r\nListItems: 0\r\n\r\n";
}

struct Tracked {
  explicit Tracked(bool track = true) {
    exchange.Send(call.greeting).AwaitReceived(kLogin).Send(call.accepted);
    if (track) {
      EXPECT_TRUE(c.TrackCalls(true));
    }
    EXPECT_TRUE(c.InitialiseOn(exchange.Port(), u"102"));
    EXPECT_TRUE(exchange.WaitUntilIdle());
    PassTime(milliseconds(30));
  }
  void Deliver(const std::string& bytes) { Deliver(exchange, bytes); }
  void Deliver(Exchange& to, const std::string& bytes) {
    to.Send(bytes);
    PumpUntil([&] { return to.WaitUntilIdle(Millis(0)); }, std::chrono::seconds(10));
    const auto end = std::chrono::steady_clock::now() + milliseconds(150);
    PumpUntil([&] { return std::chrono::steady_clock::now() >= end; });
  }
  // Resets the connection and lets the component log in again; the ActionID of the
  // CoreShowChannels it then sends ("" when it sent none within a second).
  std::string DropAndLogInAgain() {
    exchange.ResetConnection().Send(call.greeting).AwaitReceived(kLogin).Send(call.accepted);
    EXPECT_TRUE(PumpUntil([&] { return exchange.LoggedIn() >= 2 || exchange.Accepted() >= 2; }));
    EXPECT_TRUE(PumpUntil([&] { return exchange.WaitUntilIdle(Millis(0)); }));
    const std::regex question(
        "Action: CoreShowChannels\r\nActionID: (dorvex-[0-9]+-[0-9a-f]{8})\r\n\r\n");
    std::smatch m;
    std::string received;
    PumpUntil(
        [&] {
          received = exchange.Received(Exchange::kLatest);
          return std::regex_search(received, m, question);
        },
        milliseconds(300));
    return m.empty() ? std::string() : std::string(m[1]);
  }
  std::vector<JsonRecord> Take() {
    const std::string json = c.TakeCallRecords();
    std::vector<JsonRecord> records;
    std::string error;
    EXPECT_TRUE(ParseJsonRecords(json, records, &error)) << error << ": " << json;
    return records;
  }

  RecordedCall call;
  Exchange exchange{kScripted};
  Component c;
};

std::vector<std::string> Events(const std::vector<JsonRecord>& records) {
  std::vector<std::string> out;
  for (const JsonRecord& r : records) out.push_back(r.at("event"));
  return out;
}

TEST(Journal, TrackingOffGivesTodaysBytesAndEvents) {
  Tracked t(false);
  t.Deliver(t.call.until_talk + t.call.hangup);
  ASSERT_TRUE(t.c.Originate(u"101", u"2002", u"C"));
  ASSERT_TRUE(PumpUntil([&] { return t.exchange.Received().ends_with(kOriginateBytes); }));
  const std::string id = t.DropAndLogInAgain();
  EXPECT_EQ(id, "");
  // The keep-alive logins of the time the test clock ran on may follow, as they always have.
  std::string received = t.exchange.Received();
  const std::string expected = kLogin + kOriginateBytes + kLogin;
  while (received.size() > expected.size() && received.ends_with(kLogin)) {
    received.resize(received.size() - kLogin.size());
  }
  EXPECT_EQ(received, expected);
#if defined(_WIN32)
  const std::vector<std::u16string> events = {u"Clean", u"Depth 2", u"Event Asterisk|New|101"};
#else
  const std::vector<std::u16string> events = {u"Depth 1000", u"Event Asterisk|New|101"};
#endif
  EXPECT_EQ(t.c.connection.Calls(), events);
  EXPECT_EQ(t.c.TakeCallRecords(), "[]");
}

// A session dropped while the call is up: the login after it asks which channels are up.
TEST(Journal, ADropMidCallEndsTheCallOnceWhateverTheExchangeSaysAfterIt) {
  struct Case {
    const char* name;
    std::string (*answer)(const RecordedCall&);
    const char* outcome;
  };
  const Case cases[] = {
      {"still listed: the call goes on", [](const RecordedCall& c) { return c.listed; },
       "answered"},
      {"no longer listed", [](const RecordedCall&) { return NothingListed(); }, "unknown"},
      {"refused", [](const RecordedCall& c) { return c.refused; }, "unknown"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Tracked t;
    t.Deliver(t.call.until_talk);
    EXPECT_EQ(Events(t.Take()), (std::vector<std::string>{"ringing", "answered"}));
    const std::string id = t.DropAndLogInAgain();
    ASSERT_NE(id, "");
    t.Deliver(ReplaceAll(k.answer(t.call), "channels-1", id));
    // The rest of the call comes whether or not the exchange still listed it.
    t.Deliver(t.call.hangup);
    const std::vector<JsonRecord> records = t.Take();
    ASSERT_EQ(Events(records), std::vector<std::string>{"ended"});
    EXPECT_EQ(records[0].at("outcome"), k.outcome);
    EXPECT_EQ(records[0].at("call"), "1798672629.0");
    EXPECT_EQ(t.c.TakeCallRecords(), "[]");
  }
}

TEST(Journal, EachNewRecordNudgesTheHostWithTheNumberWaiting) {
  Tracked t;
  t.c.connection.ForgetCalls();
  t.Deliver(t.call.until_talk);
  const std::vector<std::u16string> nudges = t.c.Events(u"Call");
  ASSERT_FALSE(nudges.empty());
  EXPECT_EQ(nudges.back(), u"2");  // ringing and answered wait
  // The incoming call's own event is not wiped by the nudge after it.
  const std::vector<std::u16string> calls = t.c.connection.Calls();
  const auto is_new = [](const std::u16string& s) { return s == u"Event Asterisk|New|101"; };
  const auto new_at = std::find_if(calls.begin(), calls.end(), is_new);
  ASSERT_NE(new_at, calls.end());
  EXPECT_EQ(std::find(new_at, calls.end(), u"Clean"), calls.end())
      << "nothing after the call's event empties the host's queue";
  EXPECT_EQ(Events(t.Take()), (std::vector<std::string>{"ringing", "answered"}));
  EXPECT_EQ(t.c.TakeCallRecords(), "[]");
  t.c.connection.ForgetCalls();
  t.Deliver(t.call.hangup);
  EXPECT_EQ(t.c.Events(u"Call"), std::vector<std::u16string>{u"1"});
}

// On Windows each incoming call's event empties the host's queue, a waiting nudge with it: the
// nudge is raised again after it while records wait. Linux's queue is never emptied.
TEST(Journal, AnIncomingCallsEventIsFollowedByTheNudgeAgainWhileRecordsWait) {
  Tracked t;
  t.Deliver(t.call.until_talk);  // two records wait, untaken
  t.c.connection.ForgetCalls();
  // A dial block of the old shape: an incoming call the journal makes no record of.
  t.Deliver(
      "Event: Dial\r\nPrivilege: call,all\r\nSource: SIP/103-00000001\r\nDestination: "
      "SIP/102-00000002\r\nCallerID: 103\r\n\r\n");
#if defined(_WIN32)
  const std::vector<std::u16string> expected = {u"Clean", u"Depth 2", u"Event Asterisk|New|103",
                                                u"Depth 2", u"Event Asterisk|Call|2"};
#else
  const std::vector<std::u16string> expected = {u"Event Asterisk|New|103"};
#endif
  EXPECT_EQ(t.c.connection.Calls(), expected);
  EXPECT_EQ(t.Take().size(), 2u);
}

// What waits is counted whole: records of a session closed by a new initialisation, and a take
// the host had no memory for, wait before the newer ones, and each nudge counts them too.
TEST(Journal, RecordsLeftByAnEarlierSessionOrAFailedTakeWaitFirstAndCountInTheNudge) {
  Tracked t;
  t.Deliver(t.call.until_talk);  // ringing and answered, untaken
  Exchange second{kScripted};
  second.Send(t.call.greeting).AwaitReceived(kLogin).Send(t.call.accepted);
  ASSERT_TRUE(t.c.InitialiseOn(second.Port(), u"102"));
  ASSERT_TRUE(second.WaitUntilIdle());
  t.c.connection.ForgetCalls();
  const std::string call = t.call.until_talk + t.call.hangup;
  t.Deliver(second, ReplaceAll(call, "1798672629.", "1798672700."));
  std::vector<std::u16string> nudges = t.c.Events(u"Call");
  ASSERT_FALSE(nudges.empty());
  EXPECT_EQ(nudges.back(), u"5") << "the closed session's two and the new call's three";

  t.c.memory.refuse = true;
  EXPECT_EQ(t.c.TakeCallRecords(), "") << "the host had no memory for the text";
  t.c.memory.refuse = false;
  t.c.connection.ForgetCalls();
  t.Deliver(second, ReplaceAll(call, "1798672629.", "1798672800."));
  nudges = t.c.Events(u"Call");
  ASSERT_FALSE(nudges.empty());
  EXPECT_EQ(nudges.back(), u"8");

  const std::vector<JsonRecord> records = t.Take();
  std::vector<std::string> calls;
  for (const JsonRecord& r : records) calls.push_back(r.at("call") + " " + r.at("event"));
  EXPECT_EQ(calls, (std::vector<std::string>{"1798672629.0 ringing", "1798672629.0 answered",
                                             "1798672700.0 ringing", "1798672700.0 answered",
                                             "1798672700.0 ended", "1798672800.0 ringing",
                                             "1798672800.0 answered", "1798672800.0 ended"}));
  EXPECT_EQ(t.c.TakeCallRecords(), "[]");
}

TEST(Journal, CallSendsTheIdItReturns) {
  Tracked t;
  std::string id1, id2;
  ASSERT_TRUE(t.c.PlaceCall(u"PJSIP/101", u"102", u"live", id1));
  ASSERT_TRUE(t.c.PlaceCall(u"101", u"2002", u"C", id2));
  EXPECT_NE(id1, id2);
  const std::string expected =
      "Action: Originate\r\nActionID: " + id1 +
      "\r\nChannel: PJSIP/101\r\nContext: live\r\nExten: 102\r\nPriority: 1\r\nCallerid: "
      "101\r\nAsync: true\r\n\r\nAction: Originate\r\nActionID: " +
      id2 +
      "\r\nChannel: SIP/101\r\nContext: C\r\nExten: 2002\r\nPriority: 1\r\nCallerid: 101\r\nAsync: "
      "true\r\n\r\n";
  ASSERT_TRUE(t.exchange.WaitUntilReceived(expected));
  EXPECT_EQ(t.exchange.Received(), kLogin + expected);
  EXPECT_TRUE(t.c.connection.Errors().empty());
}

TEST(Journal, CallFailsWithOriginatesErrorRecords) {
  struct Case {
    const char* name;
    std::u16string peer, number, context;
  };
  const Case cases[] = {
      {"not connected", u"101", u"2002", u"C"},
      {"bad peer", u"101\r\nAction: Hangup", u"2002", u"C"},
      {"bad number", u"101", u"2002\n", u"C"},
      {"bad context", u"101", u"2002", std::u16string(2000, u'c')},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Component c;
    std::string id;
    EXPECT_FALSE(c.Originate(k.peer, k.number, k.context));
    EXPECT_FALSE(c.PlaceCall(k.peer, k.number, k.context, id));
    const auto errors = c.connection.Errors();
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[1].code, errors[0].code);
    EXPECT_EQ(errors[1].source, errors[0].source);
    EXPECT_EQ(errors[1].descr, errors[0].descr);
    EXPECT_EQ(errors[1].scode, errors[0].scode);
  }
}

TEST(Journal, TrackingCanBeSwitchedBeforeOrAfterTheInitialisationAndTakesAreEmptyWithout) {
  Component idle;
  EXPECT_TRUE(idle.TrackCalls(true));
  EXPECT_EQ(idle.TakeCallRecords(), "[]");
  EXPECT_TRUE(idle.TrackCalls(false));
  // Switched on once the session runs: the call that follows is journalled.
  Tracked t(false);
  EXPECT_TRUE(t.c.TrackCalls(true));
  t.Deliver(t.call.until_talk + t.call.hangup);
  EXPECT_EQ(Events(t.Take()), (std::vector<std::string>{"ringing", "answered", "ended"}));
  // Off again: the next call leaves no record.
  EXPECT_TRUE(t.c.TrackCalls(false));
  t.Deliver(ReplaceAll(t.call.until_talk + t.call.hangup, "1798672629.", "1798672700."));
  EXPECT_EQ(t.c.TakeCallRecords(), "[]");
}

}  // namespace
