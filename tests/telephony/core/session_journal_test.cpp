// The session core with tracking: what it sends for the journal, and that with tracking off it
// sends exactly what it always did.
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "fixtures/calls.h"
#include "telephony/LineBuffer.h"
#include "telephony/SessionCore.h"
#include "telephony/core/core_probe.h"

namespace dorvex {
namespace {

constexpr std::string_view kLoginBytes =
    "Action: login\r\nUsername: amiuser\r\nSecret: s3cret\r\n\r\n";
constexpr std::string_view kGreeting = "Asterisk Call Manager/9.0.0\r\n";
constexpr std::string_view kAccepted =
    "Response: Success\r\nMessage: Authentication accepted\r\n\r\n";
constexpr std::string_view kAlready = "Response: Success\r\nMessage: Already authenticated\r\n\r\n";
constexpr std::string_view kOriginateBytes =
    "Action: Originate\r\nChannel: SIP/101\r\nContext: C\r\nExten: 2002\r\nPriority: 1\r\n"
    "Callerid: 101\r\nAsync: true\r\n\r\n";

int64_t FixedUtc() { return 1798672629000; }

struct Rig {
  explicit Rig(uint64_t seed = 1)
      : core(SessionSettings{u"pbx", 5038, u"amiuser", u"s3cret", u"102"}, seed) {
    core.SetUtcClock(&FixedUtc);
  }
  SessionCore core;
  Millis now{1000};
  std::string sent;

  void SendAll() {
    const std::string_view out = core.Output();
    sent.append(out);
    core.Sent(out.size(), now);
  }
  void Feed(std::string_view bytes) {
    core.Received(bytes, now);
    while (core.Work(now)) {
    }
    core.TakeRequests();
  }
  void Connect(std::string_view greeting = kGreeting) {
    core.ConnectSucceeded(now);
    SendAll();
    Feed(std::string(greeting) + std::string(kAccepted));
    SendAll();
  }
  void Drop() {
    core.Closed(now);
    core.TakeRequests();
  }
  void LogIn(std::string_view greeting = kGreeting) {
    ASSERT_TRUE(core.Start(now));
    core.TakeRequests();
    Connect(greeting);
    ASSERT_TRUE(core.LoggedIn());
  }
};

// 101 calls 102, and 102 rings: call 5.0, up to its "ringing".
constexpr std::string_view kRingingCall =
    "Event: Newchannel\r\nPrivilege: call,all\r\nChannel: PJSIP/101-00000000\r\n"
    "ChannelState: 4\r\nChannelStateDesc: Ring\r\nCallerIDNum: 101\r\nCallerIDName: 101\r\n"
    "Exten: 102\r\nContext: live\r\nUniqueid: 5.0\r\nLinkedid: 5.0\r\n\r\n"
    "Event: Newchannel\r\nPrivilege: call,all\r\nChannel: PJSIP/102-00000001\r\n"
    "ChannelState: 0\r\nChannelStateDesc: Down\r\nCallerIDNum: 102\r\nExten: s\r\n"
    "Context: live\r\nUniqueid: 5.1\r\nLinkedid: 5.0\r\n\r\n"
    "Event: DialBegin\r\nPrivilege: call,all\r\nChannel: PJSIP/101-00000000\r\n"
    "CallerIDNum: 101\r\nUniqueid: 5.0\r\nLinkedid: 5.0\r\nDestChannel: PJSIP/102-00000001\r\n"
    "DestCallerIDNum: 102\r\nDestUniqueid: 5.1\r\nDestLinkedid: 5.0\r\n\r\n";

// A CoreShowChannels action with one of the session's ids.
const std::regex kResync(
    "Action: CoreShowChannels\r\nActionID: (dorvex-[0-9]+-[0-9a-f]{8})\r\n\r\n");

TEST(CoreJournal, TrackingOffSendsTodaysBytesWhetherNeverOnOrSwitchedOff) {
  // A life of the session: login, an incoming call, an Originate, a keep-alive, a drop and the
  // login after it.
  const std::string expected = std::string(kLoginBytes) + std::string(kOriginateBytes) +
                               std::string(kLoginBytes) + std::string(kLoginBytes);
  for (int variant = 0; variant < 3; ++variant) {
    SCOPED_TRACE(variant == 0 ? "never on" : variant == 1 ? "switched off" : "off before login");
    Rig rig;
    if (variant == 2) {
      rig.core.SetTracking(true);
      rig.core.SetTracking(false);
    }
    rig.LogIn();
    if (variant == 1) {
      rig.core.SetTracking(true);
      rig.core.SetTracking(false);
    }
    rig.Feed(
        "Event: DialBegin\r\nChannel: PJSIP/101-1\r\nCallerIDNum: 101\r\nDestChannel: "
        "PJSIP/102-2\r\nLinkedid: a.1\r\n\r\n");
    EXPECT_EQ(rig.core.TakeCalls(), std::vector<std::u16string>{u"101"});
    ASSERT_EQ(rig.core.Originate(u"101", u"2002", u"C", rig.now), Error::kOk);
    rig.SendAll();
    rig.now += rig.core.NextDeadline() - rig.now;
    rig.core.Advance(rig.now);  // the keep-alive
    rig.SendAll();
    rig.Feed(kAlready);
    rig.Drop();
    rig.Connect();
    EXPECT_TRUE(rig.core.LoggedIn());
    EXPECT_EQ(rig.sent, expected);
    EXPECT_EQ(rig.core.TakeRecords().ToJsonArray(), "[]");
    EXPECT_EQ(rig.core.RecordsWaiting(), 0u);
    EXPECT_FALSE(rig.core.RecordsArrived());
  }
}

TEST(CoreJournal, EachLoginAfterADropAsksWhichChannelsAreUpAndNoOtherLoginDoes) {
  Rig rig;
  rig.core.SetTracking(true);
  rig.LogIn();
  EXPECT_EQ(rig.sent, kLoginBytes) << "the first login asks nothing";
  rig.now += rig.core.NextDeadline() - rig.now;
  rig.core.Advance(rig.now);
  rig.SendAll();
  rig.Feed(kAlready);
  EXPECT_EQ(rig.sent, std::string(kLoginBytes) + std::string(kLoginBytes))
      << "nor does a keep-alive";

  std::set<std::string> ids;
  for (int drop = 1; drop <= 3; ++drop) {
    SCOPED_TRACE(drop);
    rig.sent.clear();
    rig.Drop();
    rig.Connect();
    ASSERT_TRUE(rig.core.LoggedIn());
    // The login, then at once the question, with an id of its own.
    ASSERT_EQ(rig.sent.substr(0, kLoginBytes.size()), kLoginBytes);
    std::smatch m;
    const std::string rest = rig.sent.substr(kLoginBytes.size());
    ASSERT_TRUE(std::regex_match(rest, m, kResync)) << rest;
    EXPECT_TRUE(ids.insert(m[1]).second);
  }
  // Off again: a drop asks nothing.
  rig.core.SetTracking(false);
  rig.sent.clear();
  rig.Drop();
  rig.Connect();
  EXPECT_EQ(rig.sent, kLoginBytes);
}

TEST(CoreJournal, AGreetingOfProtocol1GivesNoJournal) {
  struct Case {
    const char* greeting;
    bool older;
  };
  const Case cases[] = {
      {"Asterisk Call Manager/1.1\r\n", true},      // Asterisk 1.6 to 10
      {"Asterisk Call Manager/1.0\r\n", true},      // Asterisk 1.4
      {"Asterisk Call Manager/2.10.3\r\n", false},  // Asterisk 13
      {"Asterisk Call Manager/11.0.0\r\n", false},  // Asterisk 22
      {"Asterisk Call Manager/9.0.0\r\n", false},   // Asterisk 20
      {"Some Manager/1.1\r\n", false},              // says nothing of the protocol
      {"", false},                                  // no greeting at all
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.greeting);
    Rig rig;
    rig.core.SetTracking(true);
    rig.LogIn(c.greeting);
    EXPECT_EQ(rig.core.OlderExchange(), c.older);
    rig.sent.clear();
    rig.Drop();
    rig.Connect(c.greeting);
    ASSERT_TRUE(rig.core.LoggedIn());
    EXPECT_EQ(rig.sent.size() > kLoginBytes.size(), !c.older) << rig.sent;
    EXPECT_EQ(rig.core.Tracking(), true) << "tracking stays on";
  }
  // The same component later reaching an upgraded exchange journals again.
  Rig rig;
  rig.core.SetTracking(true);
  rig.LogIn("Asterisk Call Manager/1.1\r\n");
  rig.Drop();
  rig.Connect("Asterisk Call Manager/11.0.0\r\n");
  EXPECT_FALSE(rig.core.OlderExchange());
}

// A call whose end never comes: the tracker's deadline is the core's, so it is closed "unknown"
// 12 hours on even though nothing else happens but keep-alives.
TEST(CoreJournal, ACallWhoseEndNeverComesIsClosedAt12HoursByTheCoresDeadline) {
  Rig rig;
  rig.core.SetTracking(true);
  rig.LogIn();
  rig.Feed(kRingingCall);
  ASSERT_TRUE(rig.core.RecordsArrived());
  const std::string ringing = rig.core.TakeRecords().ToJsonArray();
  ASSERT_NE(ringing.find("\"event\":\"ringing\""), std::string::npos) << ringing;
  const Millis began = rig.now;
  bool ended = false;
  while (!ended && rig.now - began < std::chrono::hours(13)) {
    rig.now = rig.core.NextDeadline();
    rig.core.Advance(rig.now);
    rig.SendAll();
    if (StateOf(rig.core) == SessionCore::State::kAnswerDue) rig.Feed(kAlready);
    ended = rig.core.RecordsArrived();
  }
  ASSERT_TRUE(ended);
  EXPECT_GE(rig.now - began, std::chrono::hours(12));
  EXPECT_LT(rig.now - began, std::chrono::hours(12) + std::chrono::seconds(12));
  const std::string records = rig.core.TakeRecords().ToJsonArray();
  EXPECT_NE(records.find("\"outcome\":\"unknown\""), std::string::npos) << records;
  EXPECT_TRUE(rig.core.LoggedIn());
}

// Records of earlier sessions handed to a running one wait before its own, under the one cap,
// and count in what the nudge says waits.
TEST(CoreJournal, OlderRecordsHandedInWaitFirstUnderTheSameCap) {
  struct Case {
    const char* what;
    int older;         // records of earlier sessions
    uint64_t dropped;  // dropped by them
    bool before;       // handed in before the session's own record came
    size_t waiting;
    const char* starts;  // the array's beginning
  };
  const int full = static_cast<int>(RecordQueue::kMaxRecords);
  const Case cases[] = {
      {"two, before", 2, 0, true, 3, "[{\"older\":0},{\"older\":1},{\"call\":\"5.0\""},
      {"two, after", 2, 0, false, 3, "[{\"older\":0},{\"older\":1},{\"call\":\"5.0\""},
      {"a full queue with a marker: its oldest makes room", full, 4, false, full + 1,
       "[{\"event\":\"overflow\",\"dropped\":5},{\"older\":1},{\"older\":2},"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RecordQueue older;
    for (int i = -static_cast<int>(c.dropped); i < c.older; ++i)
      older.Push("{\"older\":" + std::to_string(i) + "}");
    Rig rig;
    rig.core.SetTracking(true);
    rig.LogIn();
    if (c.before) rig.core.KeepOlderRecords(std::move(older));
    rig.Feed(kRingingCall);
    if (!c.before) rig.core.KeepOlderRecords(std::move(older));
    EXPECT_EQ(rig.core.RecordsWaiting(), c.waiting);
    const std::string array = rig.core.TakeRecords().ToJsonArray();
    EXPECT_TRUE(array.starts_with(c.starts)) << array.substr(0, 120);
    EXPECT_NE(array.find("{\"call\":\"5.0\",\"event\":\"ringing\""), std::string::npos)
        << "the session's own record is the newest, and kept";
    EXPECT_TRUE(array.ends_with("\"request\":\"\"}]")) << array.substr(array.size() - 120);
    EXPECT_EQ(rig.core.RecordsWaiting(), 0u);
  }
}

// Events the tracker never reads are passed over before the block reader: a recorded call gives
// the same records with dialplan blocks between its events, and in pieces of any size.
TEST(CoreJournal, EventsTheTrackerDoesNotReadChangeNoRecord) {
  const std::string all(reinterpret_cast<const char*>(kCallCallerHangsUp), kCallCallerHangsUpSize);
  const std::string call = all.substr(all.find("Event: Newchannel"));
  const std::string noise =
      "Event: Newexten\r\nPrivilege: dialplan,all\r\nChannel: PJSIP/101-00000000\r\n"
      "Uniqueid: 1798672549.0\r\nLinkedid: 1798672549.0\r\nApplication: Dial\r\n\r\n"
      "Event: VarSet\r\nPrivilege: dialplan,all\r\nChannel: PJSIP/102-00000001\r\n"
      "Variable: DIALSTATUS\r\nValue: ANSWER\r\n\r\n\r\n";
  std::string noisy = noise;
  for (size_t at = 0; at < call.size();) {
    const size_t end = call.find("\r\n\r\n", at);
    const size_t stop = end == std::string::npos ? call.size() : end + 4;
    noisy += call.substr(at, stop - at) + noise;
    at = stop;
  }
  auto records = [](const std::string& bytes, size_t piece) {
    Rig rig;
    rig.core.SetTracking(true);
    rig.LogIn();
    for (size_t at = 0; at < bytes.size(); at += piece) {
      rig.Feed(std::string_view(bytes).substr(at, piece));
    }
    return rig.core.TakeRecords().ToJsonArray();
  };
  const std::string expected = records(call, 4096);
  ASSERT_NE(expected.find("\"outcome\":\"answered\""), std::string::npos) << expected;
  for (size_t piece : {size_t{1}, size_t{7}, size_t{4096}}) {
    EXPECT_EQ(records(noisy, piece), expected) << "pieces of " << piece;
  }
}

// A line too long for the line buffer costs the block it was in, whole: without it a Hangup
// would be read without its Uniqueid, a DialBegin without its DestChannel. The blocks around it
// are read as ever, also when the long line is in a block the tracker passes over or opens one.
TEST(CoreJournal, ABlockThatLostALineTooLongToKeepIsDroppedWhole) {
  const std::string all(reinterpret_cast<const char*>(kCallCallerHangsUp), kCallCallerHangsUpSize);
  const std::string call = all.substr(all.find("Event: Newchannel"));
  const std::string long_line = std::string(LineBuffer::kMaxLineBytes + 10, 'x') + "\r\n";
  auto records = [](const std::string& bytes) {
    Rig rig;
    rig.core.SetTracking(true);
    rig.LogIn();
    for (size_t at = 0; at < bytes.size(); at += 4096) {
      rig.Feed(std::string_view(bytes).substr(at, 4096));
    }
    return rig.core.TakeRecords().ToJsonArray();
  };
  const std::string expected = records(call);
  ASSERT_NE(expected.find("\"outcome\":\"answered\""), std::string::npos) << expected;

  // The watched callee's Hangup with a long caller name before its Uniqueid: its channel is
  // never seen to go, so its call has no end yet.
  constexpr std::string_view kHangup = "Event: Hangup\r\n", kCallee = "Channel: PJSIP/102-";
  size_t hangup = call.find(kHangup);
  while (hangup != std::string::npos &&
         call.compare(call.find("Channel: ", hangup), kCallee.size(), kCallee) != 0)
    hangup = call.find(kHangup, hangup + 1);
  ASSERT_NE(hangup, std::string::npos);
  const size_t hangup_end = call.find("\r\n\r\n", hangup) + 4;
  std::string lost = call;
  lost.insert(call.find("Uniqueid: ", hangup), "CallerIDName: " + long_line);
  const std::string without = records(lost);
  EXPECT_EQ(without.find("\"event\":\"ended\""), std::string::npos) << without;
  // The same as a call whose block never came.
  std::string missing = call;
  missing.erase(hangup, hangup_end - hangup);
  EXPECT_EQ(without, records(missing));

  // A long line in a block the tracker passes over, and one opening a block, cost nothing else.
  const std::string passed_over = "Event: Newexten\r\nAppData: " + long_line +
                                  "Uniqueid: 1.0\r\n\r\n" + long_line +
                                  "Channel: PJSIP/9-1\r\n\r\n";
  EXPECT_EQ(records(passed_over + call), expected);
}

TEST(CoreJournal, CallSendsOriginateWithAnIdOfItsOwnAndOriginateStaysAsItWas) {
  Rig a(1), b(2);
  std::string first_tag;
  for (Rig* rig : {&a, &b}) {
    for (bool tracking : {false, true}) {
      SCOPED_TRACE(tracking ? "tracking" : "not tracking");
      Rig& r = *rig;
      if (!r.core.LoggedIn()) r.LogIn();
      r.core.SetTracking(tracking);
      r.sent.clear();
      ASSERT_EQ(r.core.Originate(u"101", u"2002", u"C", r.now), Error::kOk);
      std::string id1, id2;
      ASSERT_EQ(r.core.Call(u"101", u"2002", u"C", r.now, id1), Error::kOk);
      ASSERT_EQ(r.core.Call(u"PJSIP/103", u"2003", u"C", r.now, id2), Error::kOk);
      r.SendAll();
      const std::regex id_form("dorvex-([0-9]+)-([0-9a-f]{8})");
      std::smatch m1, m2;
      ASSERT_TRUE(std::regex_match(id1, m1, id_form)) << id1;
      ASSERT_TRUE(std::regex_match(id2, m2, id_form)) << id2;
      EXPECT_EQ(std::stoi(m2[1]), std::stoi(m1[1]) + 1);
      EXPECT_EQ(m1[2], m2[2]);
      if (rig == &a) first_tag = m1[2];
      if (rig == &b) {
        EXPECT_NE(first_tag, m1[2]) << "another session, another tag";
      }
      EXPECT_EQ(r.sent, std::string(kOriginateBytes) + "Action: Originate\r\nActionID: " + id1 +
                            "\r\nChannel: SIP/101\r\nContext: C\r\nExten: 2002\r\nPriority: 1\r\n"
                            "Callerid: 101\r\nAsync: true\r\n\r\n"
                            "Action: Originate\r\nActionID: " +
                            id2 +
                            "\r\nChannel: PJSIP/103\r\nContext: C\r\nExten: 2003\r\nPriority: "
                            "1\r\nCallerid: 103\r\nAsync: true\r\n\r\n");
    }
  }
}

TEST(CoreJournal, CallIsRefusedAsOriginateIsWithNothingQueued) {
  Rig rig;
  rig.core.SetTracking(true);
  std::string id;
  EXPECT_EQ(rig.core.Call(u"101", u"2002", u"C", rig.now, id), Error::kNotConnected);
  rig.LogIn();
  rig.sent.clear();
  for (;;) {
    const Error e = rig.core.Call(u"101", u"2002", u"C", rig.now, id);
    if (e == Error::kOk) continue;
    EXPECT_EQ(e, Error::kOutputFull);
    break;
  }
  const size_t queued = rig.core.Output().size();
  const std::string last = id;
  EXPECT_EQ(rig.core.Call(u"101", u"2002", u"C", rig.now, id), Error::kOutputFull);
  EXPECT_EQ(id, last);
  EXPECT_EQ(rig.core.Output().size(), queued);
}

}  // namespace
}  // namespace dorvex
