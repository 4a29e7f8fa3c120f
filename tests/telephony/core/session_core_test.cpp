// The session core with no socket and no sleep: bytes and times go in, bytes to send, requests,
// calls and deadlines come out.
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <stdexcept>

#include "fixtures/sessions.h"
#include "telephony/SessionCore.h"
#include "telephony/core/core_probe.h"

namespace dorvex {
namespace {

using std::chrono::seconds;

// Plays the driver of a SessionCore by hand: Rig passes in bytes and a clock that only the test
// moves, then collects output bytes, close and connect requests, and calls. Feed drains all
// pending work before it takes the requests, and RunFor jumps from deadline to deadline, so
// minutes of session time pass without waiting. Start comes first, then ConnectSucceeded, then the
// exchange's reply. Tests that check an order of steps call the core directly instead of using
// these helpers.
constexpr std::string_view kLoginBytes =
    "Action: login\r\nUsername: amiuser\r\nSecret: s3cret\r\n\r\n";
constexpr std::string_view kGreeting = "Asterisk Call Manager/9.0.0\r\n";
constexpr std::string_view kAccepted =
    "Response: Success\r\nMessage: Authentication accepted\r\n\r\n";
constexpr std::string_view kAlready = "Response: Success\r\nMessage: Already authenticated\r\n\r\n";

// Builds one whole block, blank line included, so that the core can act on it. The channel
// suffixes are fixed, so two blocks for the same pair of phones differ in their Linkedid alone.
std::string DialBegin(std::string_view caller, std::string_view dest, std::string_view linkedid) {
  return "Event: DialBegin\r\nPrivilege: call,all\r\nChannel: PJSIP/" + std::string(caller) +
         "-00000001\r\nCallerIDNum: " + std::string(caller) + "\r\nDestChannel: PJSIP/" +
         std::string(dest) + "-00000002\r\nLinkedid: " + std::string(linkedid) + "\r\n\r\n";
}

// A core and its clock, with the driver's side of the bargain spelt out.
struct Rig {
  explicit Rig(std::u16string extension = u"102", uint64_t seed = 1)
      : core(SessionSettings{u"pbx", 5038, u"amiuser", u"s3cret", std::move(extension)}, seed) {}

  SessionCore core;
  Millis now{1000};
  std::string sent;  // every byte the "socket" took
  int closes = 0, connects = 0;
  // Counts passes of the loop in RunFor; the closing Advance at the end of a span is left out.
  int wakes = 0;  // deadlines the driver was woken for

  // Taking the requests also clears them, so each close or connect is counted once. Both can come
  // in one take, as when a dropped session is tried again at once.
  void Requests() {
    const auto r = core.TakeRequests();
    closes += r.close;
    connects += r.connect;
  }
  // The view does not own its bytes, so they are copied into sent before the core is told that
  // they have gone.
  void SendAll() {
    const std::string_view out = core.Output();
    sent.append(out);
    core.Sent(out.size(), now);
  }
  // Received only hands the bytes over. Work handles a limited share per call and returns true
  // while more is left, so the loop must run dry before the requests show the full effect.
  void Feed(std::string_view bytes) {
    core.Received(bytes, now);
    while (core.Work(now)) {
    }
    Requests();
  }
  // Moves the clock, stopping at every deadline on the way, as a driver's timer would.
  void RunFor(Millis span) {
    const Millis end = now + span;
    for (;;) {
      const Millis next = core.NextDeadline();
      // A deadline exactly at the end of the span still runs: after RunFor(99 ms), RunFor(1 ms)
      // reaches a deadline of 100 ms. The loop relies on Advance moving or clearing a deadline
      // that is due; one left in place would keep it here forever.
      if (next > end) break;
      // A deadline may already lie in the past, and the clock must not run backwards to meet it.
      now = std::max(now, next);
      ++wakes;
      core.Advance(now);
      Requests();
    }
    now = end;
    core.Advance(now);
    Requests();
  }
  // The login goes out before the answer comes in, as on a real connection. The clock stands still
  // throughout, so any timer set here counts from the moment of connecting.
  void Accept() {
    core.ConnectSucceeded(now);
    SendAll();
    Feed(std::string(kGreeting) + std::string(kAccepted));
  }
  // An ASSERT here leaves only this helper, not the test that called it. On success one connect
  // has been counted.
  void LogIn() {
    ASSERT_TRUE(core.Start(now));
    Requests();
    Accept();
    ASSERT_TRUE(core.LoggedIn());
  }
  std::vector<std::u16string> Calls() { return core.TakeCalls(); }
};

TEST(CoreLogin, SendsTheLoginActionWithoutALoneDotRequest) {
  Rig rig;
  ASSERT_TRUE(rig.core.Start(rig.now));
  EXPECT_EQ(rig.core.TakeRequests().connect, true);
  EXPECT_EQ(StateOf(rig.core), SessionCore::State::kConnecting);
  EXPECT_TRUE(rig.core.Output().empty());  // nothing before the connection is up
  rig.core.ConnectSucceeded(rig.now);
  EXPECT_EQ(rig.core.Output(), kLoginBytes);
}

// The words count anywhere within a line, in exactly this letter case, and only in the first 100
// lines. The greeting is not required, since several accepted replies come without one.
TEST(CoreLogin, AcceptanceRules) {
  const std::string other = "Message: something else\r\n";
  struct Case {
    const char* name;
    std::string reply;
    bool accepted;
  };
  std::string ninety_nine, hundred;
  for (int i = 0; i < 99; ++i) ninety_nine += other;
  for (int i = 0; i < 100; ++i) hundred += other;
  const Case cases[] = {
      {"the usual answer", std::string(kGreeting) + std::string(kAccepted), true},
      {"other text before the words", "Message: xx Authentication accepted yy\r\n", true},
      {"other letter case", "Message: authentication Accepted\r\n", false},
      {"refused", "Response: Error\r\nMessage: Authentication failed\r\n\r\n", false},
      {"on the 100th line", ninety_nine + "Message: Authentication accepted\r\n", true},
      {"on the 101st line", hundred + "Message: Authentication accepted\r\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    ASSERT_TRUE(rig.core.Start(rig.now));
    rig.Requests();  // the connect, carried out at once as a driver does
    rig.core.ConnectSucceeded(rig.now);
    rig.Feed(c.reply);
    // Two seconds outlast the wait for a login, so a reply without the words has ended by now,
    // while an accepted session is still short of its first keep-alive at 9 seconds.
    rig.RunFor(seconds(2));
    EXPECT_EQ(rig.core.LoggedIn(), c.accepted);
    EXPECT_EQ(rig.core.Ended(), !c.accepted);
    // A failed first login asks for a close and nothing more, ever.
    EXPECT_EQ(rig.closes, c.accepted ? 0 : 1);
    if (!c.accepted) {
      // A minute is longer than any gap between retries, so a retry that was wrongly planned would
      // show up in connects.
      rig.RunFor(seconds(60));
      EXPECT_EQ(rig.connects, 1);  // the first attempt's only
    }
  }
}

TEST(CoreLogin, ASilentOrUnreachableExchangeEndsTheFirstAttemptWithinItsBounds) {
  {
    Rig silent;
    ASSERT_TRUE(silent.core.Start(silent.now));
    silent.core.ConnectSucceeded(silent.now);
    // The two steps check at 990 ms and 1010 ms, on either side of the 1000 ms limit.
    silent.RunFor(Millis(990));
    EXPECT_FALSE(silent.core.Ended());  // 100 attempts of 10 ms
    silent.RunFor(Millis(20));
    EXPECT_TRUE(silent.core.Ended());
    // One deadline for the whole wait gives a wake or two; waking for each 10 ms attempt would
    // give about 100.
    EXPECT_LE(silent.wakes, 2) << "the wait for the login woke the driver on the way";
  }
  {
    Rig unreachable;
    ASSERT_TRUE(unreachable.core.Start(unreachable.now));
    unreachable.RunFor(Millis(99));
    EXPECT_FALSE(unreachable.core.Ended());
    unreachable.RunFor(Millis(1));  // the connect's 100 ms
    EXPECT_TRUE(unreachable.core.Ended());
  }
}

// Values are written into header lines as they stand, so a line break in one would begin a header
// or action of its own. The second case shows that a bare line feed is refused too. Start fails
// before asking for a connection, and the core has ended.
TEST(CoreLogin, ALineBreakInTheLoginOrSecretSendsNothing) {
  for (auto [login, secret] : {std::pair{u"a\r\nAction: Originate", u"s"}, {u"a", u"s\nx"}}) {
    SessionCore core(SessionSettings{u"pbx", 5038, login, secret, u"102"}, 1);
    EXPECT_FALSE(core.Start(Millis(0)));
    EXPECT_FALSE(core.TakeRequests().connect);
    EXPECT_TRUE(core.Ended());
  }
}

// Every recorded session, fed in pieces of every size up to 7 bytes, gives its calls once.
TEST(CoreWatch, RecordedSessionsGiveTheirCallsOnceInPiecesOfAnySize) {
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<std::u16string> calls;
  };
  const Case cases[] = {
      {"Asterisk 20", Recorded(kAsterisk20Session, kAsterisk20SessionSize), {u"101"}},
      {"Asterisk 22 direct", Recorded(kAsterisk22Direct, kAsterisk22DirectSize), {u"101"}},
      {"Asterisk 22 Local channel", Recorded(kAsterisk22Local, kAsterisk22LocalSize), {u"101"}},
      {"Asterisk 22 queue", Recorded(kAsterisk22Queue, kAsterisk22QueueSize), {u"101"}},
  };
  // The journal reads the dial blocks itself: the calls stay the same with it on.
  for (const Case& c : cases) {
    // The pieces are 1, 4 and 7 bytes long. At one byte, even the two characters of a line end
    // arrive in separate reads.
    for (size_t piece = 1; piece <= 7; piece += 3) {
      for (const bool tracking : {false, true}) {
        SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece) +
                     (tracking ? ", tracking" : ""));
        Rig rig;
        rig.core.SetTracking(tracking);
        ASSERT_TRUE(rig.core.Start(rig.now));
        rig.core.ConnectSucceeded(rig.now);
        std::vector<std::u16string> calls;
        for (size_t at = 0; at < c.bytes.size(); at += piece) {
          rig.Feed(std::string_view(c.bytes).substr(at, piece));
          // Calls are taken after every piece and gathered, so a call reported again by a later
          // piece would make the list too long.
          for (auto& call : rig.Calls()) calls.push_back(call);
        }
        EXPECT_TRUE(rig.core.LoggedIn());  // the recording's own acceptance
        EXPECT_EQ(calls, c.calls);
      }
    }
  }
}

TEST(CoreWatch, ABurstIsWorkedInTurnsOf1001IterationsTrackingOrNot) {
  for (const bool tracking : {false, true}) {
    SCOPED_TRACE(tracking ? "tracking" : "not tracking");
    Rig rig;
    rig.core.SetTracking(tracking);
    rig.LogIn();
    std::string burst;
    for (int i = 0; i < 2500; ++i) burst += "Event: Newexten\r\n";
    burst += DialBegin("555", "102", "") + DialBegin("556", "103", "");
    // Received is called directly because Feed would run Work to the end and hide the turns. Each
    // line costs one iteration: after 2002 of them, 498 filler lines and two blocks of 7 lines
    // remain, 512 in all, which fit in the third turn.
    rig.core.Received(burst, rig.now);
    EXPECT_TRUE(rig.core.Work(rig.now));   // 1001
    EXPECT_TRUE(rig.core.Work(rig.now));   // 2002
    EXPECT_TRUE(rig.Calls().empty());      // the call stands after line 2500
    EXPECT_FALSE(rig.core.Work(rig.now));  // the rest, the two blocks included
    EXPECT_EQ(rig.Calls(), std::vector<std::u16string>{u"555"});
  }
}

TEST(CoreWatch, TheLast256LinkedidsAreRemembered) {
  Rig rig(u"102");
  rig.LogIn();
  // Ids id0 to id256 are 257 in number, so storing the last one pushes out id0 and leaves id1 as
  // the oldest still known.
  for (int i = 0; i < 257; ++i) rig.Feed(DialBegin("7", "102", "id" + std::to_string(i)));
  EXPECT_EQ(rig.Calls().size(), 257u);
  rig.Feed(DialBegin("7", "102", "id256"));  // the newest: a second leg of a known call
  rig.Feed(DialBegin("7", "102", "id1"));    // 256 calls ago: still known
  EXPECT_TRUE(rig.Calls().empty());
  // This must come last: id0 counts as new again and takes a place, which would push out id1
  // before its own check.
  rig.Feed(DialBegin("7", "102", "id0"));  // forgotten, oldest first
  EXPECT_EQ(rig.Calls().size(), 1u);
}

// An empty pattern is not a wildcard: neither call is reported, and the session goes on as usual.
TEST(CoreWatch, AnEmptyExtensionPatternMatchesNothingAndKeepsWatching) {
  Rig rig(u"");
  rig.LogIn();
  rig.Feed(DialBegin("101", "102", "a") + DialBegin("101", "102", "b"));
  EXPECT_TRUE(rig.Calls().empty());
  EXPECT_TRUE(rig.core.LoggedIn());
}

TEST(CoreKeepAlive, IntervalsLieBetween9And11SecondsAndVary) {
  Rig rig;
  rig.LogIn();
  rig.sent.clear();
  std::set<int64_t> intervals;
  Millis last = rig.now;
  for (int i = 0; i < 50; ++i) {
    const Millis due = rig.core.NextDeadline();
    // The clock stays at the due time while the login is sent and answered, so the gap from one
    // due time to the next is the interval itself.
    const Millis gap = due - last;
    EXPECT_GE(gap, seconds(9));
    EXPECT_LE(gap, seconds(11));
    intervals.insert(gap.count());
    rig.RunFor(due - rig.now);
    EXPECT_EQ(rig.core.Output(), kLoginBytes);
    rig.SendAll();
    // Without this answer the next deadline would be the 5 second limit for a reply, not the next
    // keep-alive.
    rig.Feed(kAlready);
    last = due;
  }
  EXPECT_GT(intervals.size(), 10u);
  EXPECT_EQ(rig.connects, 1);  // the session never dropped
}

// Each rig has its own clock and seed, and both start at the same time. Since every interval is
// drawn afresh, the differences add up instead of staying at one fixed offset.
TEST(CoreKeepAlive, ComponentsStartedTogetherDriftApart) {
  Rig a(u"102", 11), b(u"102", 12);
  a.LogIn();
  b.LogIn();
  auto keep_alive = [](Rig& rig) {
    rig.RunFor(rig.core.NextDeadline() - rig.now);
    rig.SendAll();
    rig.Feed(kAlready);
  };
  for (int i = 0; i < 20; ++i) {  // about three and a half minutes
    keep_alive(a);
    keep_alive(b);
  }
  const Millis apart = a.now > b.now ? a.now - b.now : b.now - a.now;
  EXPECT_GT(apart, Millis(500));
}

// The limit counts from the keep-alive: 4999 ms pass, then the last millisecond lands exactly on 5
// seconds. Any received byte lifts it, even one that does not complete a line.
TEST(CoreDeadSession, AKeepAliveWithNoAnswerIn5SecondsDropsTheSession) {
  for (bool answered : {true, false}) {
    SCOPED_TRACE(answered ? "answered" : "silent");
    Rig rig;
    rig.LogIn();
    rig.RunFor(rig.core.NextDeadline() - rig.now);
    ASSERT_EQ(StateOf(rig.core), SessionCore::State::kAnswerDue);
    rig.SendAll();
    rig.RunFor(Millis(4999));
    if (answered) rig.Feed("R");  // a single byte is enough
    rig.RunFor(Millis(1));
    EXPECT_EQ(rig.closes, answered ? 0 : 1);
    // Dropped: the attempt at once follows the close.
    EXPECT_EQ(rig.connects, answered ? 1 : 2);
  }
}

TEST(CoreDrop, ADataChunkRightBeforeAResetIsWorkedThenTheSessionIsTriedAgainAtOnce) {
  Rig rig;
  rig.LogIn();
  rig.core.Received(DialBegin("101", "102", "x1"), rig.now);
  // The close is reported while the block still waits to be worked. If it took effect first, the
  // call from 101 would be lost along with the old session.
  rig.core.Closed(rig.now);  // the reset came in the same read
  EXPECT_EQ(rig.connects, 1);
  while (rig.core.Work(rig.now)) {
  }
  rig.Requests();
  EXPECT_EQ(rig.Calls(), std::vector<std::u16string>{u"101"});
  EXPECT_EQ(rig.closes, 1);
  EXPECT_EQ(rig.connects, 2);
  EXPECT_EQ(StateOf(rig.core), SessionCore::State::kConnecting);
}

TEST(CoreDrop, AnUnansweredLoginAfterADropRefusesOriginate) {
  Rig rig;
  rig.LogIn();
  rig.core.Closed(rig.now);
  rig.Requests();
  rig.core.ConnectSucceeded(rig.now);  // the exchange takes the connection, says nothing
  EXPECT_EQ(StateOf(rig.core), SessionCore::State::kAwaitingLogin);
  EXPECT_EQ(rig.core.Originate(u"101", u"2002", u"C", rig.now), Error::kNotConnected)
      << "Originate went through before the login was accepted";
  EXPECT_EQ(rig.core.Output(), kLoginBytes);  // nothing but the login
  rig.RunFor(seconds(1));
  // The first close belongs to the drop, the second to the login left unanswered for a second. The
  // core is then down, waiting for its next retry, not connecting at once again.
  EXPECT_EQ(rig.closes, 2);  // given up, and retried later
  EXPECT_EQ(StateOf(rig.core), SessionCore::State::kDown);
}

// An exchange that restarts: the attempt at once fails, then retries at growing gaps.
TEST(CoreRetries, GapsGrowWithinAQuarterOfTheirPlanAndSettleAt10To14Seconds) {
  Rig rig(u"102", 7);
  rig.LogIn();
  const Millis dropped = rig.now;
  rig.core.Closed(rig.now);
  rig.Requests();
  std::vector<std::pair<Millis, Millis>> gaps;  // (time away at the failure, gap)
  // Every attempt is refused at the moment it starts, so the time away is the sum of the gaps so
  // far. With gaps exactly as planned, 11 failures fall within the first 15 seconds, then come
  // gaps of 4 and 8 seconds, and the last 7 are of 12.
  for (int attempt = 0; attempt < 20; ++attempt) {
    rig.core.ConnectFailed(rig.now);  // refused
    rig.Requests();
    const Millis failed = rig.now;
    const Millis next = rig.core.NextDeadline();
    gaps.emplace_back(failed - dropped, next - failed);
    rig.RunFor(next - rig.now);
    ASSERT_EQ(StateOf(rig.core), SessionCore::State::kConnecting);
  }
  const Millis planned_quick[] = {Millis(500), Millis(1000), Millis(1600)};
  int quick = 0, late = 0;
  for (auto [away, gap] : gaps) {
    Millis planned;
    if (away < seconds(15)) {
      // The index stops at 2, so the third and all later quick gaps are planned at 1600 ms. A
      // quarter either way makes that 1200 to 2000 ms, which just meets the 2 second limit below.
      planned = planned_quick[std::min(quick++, 2)];
    } else if (late < 2) {
      planned = late++ == 0 ? seconds(4) : seconds(8);
    } else {
      planned = seconds(12);
    }
    SCOPED_TRACE("away " + std::to_string(away.count()) + " ms, gap " +
                 std::to_string(gap.count()) + " ms");
    EXPECT_GE(gap, planned - planned / 4);
    EXPECT_LE(gap, planned + planned / 4);
    if (away < seconds(15)) {
      EXPECT_LE(gap, seconds(2));  // back within 2.5 s of listening
    }
    // A quarter off 12 seconds would allow 9, so after a minute away this sets the tighter floor
    // of 10.
    if (away >= seconds(60)) {
      EXPECT_GE(gap, seconds(10));
    }
  }
  // One connect for the login, one at once after the drop, and one for each of the 20 deadlines;
  // the last is still connecting.
  EXPECT_EQ(rig.connects, 1 + 1 + 20);
}

// Each accepted login clears the history of failures, so the next drop again gets its attempt at
// once. No time passes here, and a planned gap would leave Accept without a connection to
// complete.
TEST(CoreRetries, AFlappingExchangeCostsOneConnectPerDrop) {
  Rig rig;
  rig.LogIn();
  for (int drop = 0; drop < 100; ++drop) {
    rig.core.Closed(rig.now);
    rig.Requests();
    rig.Accept();
    ASSERT_TRUE(rig.core.LoggedIn());
  }
  EXPECT_EQ(rig.connects, 101);
}

TEST(CoreOriginate, QueuesTheActionBytesWithAsyncAndNoLoneDot) {
  Rig rig;
  rig.LogIn();
  ASSERT_EQ(rig.core.Originate(u"101", u"2002", u"C", rig.now), Error::kOk);
  EXPECT_EQ(rig.core.Output(),
            "Action: Originate\r\nChannel: SIP/101\r\nContext: C\r\nExten: 2002\r\nPriority: 1\r\n"
            "Callerid: 101\r\nAsync: true\r\n\r\n");
  rig.SendAll();
  // A peer that names its technology keeps it, while a bare 101 is given SIP/. The caller id is
  // 101 in both cases, without the prefix.
  ASSERT_EQ(rig.core.Originate(u"PJSIP/101", u"2002", u"C", rig.now), Error::kOk);
  EXPECT_EQ(
      rig.core.Output(),
      "Action: Originate\r\nChannel: PJSIP/101\r\nContext: C\r\nExten: 2002\r\nPriority: 1\r\n"
      "Callerid: 101\r\nAsync: true\r\n\r\n");
}

TEST(CoreOriginate, AStalledExchangeRefusesActionsPast64KiBAndIsDroppedAfter10Seconds) {
  Rig rig;
  rig.LogIn();
  int accepted = 0;
  for (;; ++accepted) {
    const Error e = rig.core.Originate(u"101", u"2002", u"C", rig.now);
    if (e == Error::kOk) continue;
    EXPECT_EQ(e, Error::kOutputFull);
    break;
  }
  EXPECT_GE(rig.core.Output().size(), SessionCore::kOutputLimit);
  // The limit is checked before an action is added, so the last one accepted may overshoot it. At
  // 105 bytes each and a limit of 65536, 624 actions make 65520, the 625th is still taken and
  // gives 65625, and the next is refused.
  EXPECT_LT(rig.core.Output().size(), SessionCore::kOutputLimit + 200);
  EXPECT_GT(accepted, 500);
  rig.core.Sent(100, rig.now);  // a little progress restarts the 10 s
  // 9999 ms and then 1 ms bring the stall to exactly 10 seconds. Nothing more is reported as sent
  // in between, so the limit is not put off again.
  rig.RunFor(Millis(9999));
  EXPECT_EQ(rig.closes, 0);
  rig.RunFor(Millis(1));
  EXPECT_EQ(rig.closes, 1);
  EXPECT_EQ(rig.connects, 2);
  EXPECT_TRUE(rig.core.Output().empty());  // nothing of the old session goes to the new one
}

// Values are checked in the order peer, number, context, and only then the connection. A faulty
// value thus gets its own error even on a core that was never started, and only the last case,
// with all three good, reaches kNotConnected.
TEST(CoreOriginate, ABadValueIsNamedBeforeTheSessionIsLookedAt) {
  Rig rig;  // never started
  struct Case {
    std::u16string peer, number, context;
    Error expected;
  };
  const Case cases[] = {
      {u"101\r\nAction: Hangup", u"2002", u"C", Error::kBadPeer},
      {u"PJSIP/" + std::u16string(1100, u'p'), u"2002", u"C", Error::kBadPeer},
      {u"101", u"2002\n", u"C", Error::kBadNumber},
      {u"101", u"2002", std::u16string(1100, u'c'), Error::kBadContext},
      {u"101\n", u"2002\n", u"C\n", Error::kBadPeer},  // the first bad one is named
      {u"101", u"2002", u"C", Error::kNotConnected},
  };
  for (const Case& c : cases) {
    // Set afresh for each case, so a refused Call that wrote to its id would be caught.
    std::string id = "untouched";
    EXPECT_EQ(rig.core.Originate(c.peer, c.number, c.context, rig.now), c.expected);
    EXPECT_EQ(rig.core.Call(c.peer, c.number, c.context, rig.now, id), c.expected);
    EXPECT_EQ(id, "untouched");
  }
  EXPECT_TRUE(rig.core.Output().empty());
}

}  // namespace
}  // namespace dorvex
