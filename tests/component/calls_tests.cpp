// Calls both ways: Originate on the wire, and incoming calls raised as host events.
#include <gtest/gtest.h>

#include <thread>

#include "component/component_harness.h"
#include "fixtures/sessions.h"
#include "support/ports.h"
#include "tools/fake_exchange/exchange.h"

using namespace dorvex::test;
using dorvex::fake::Exchange;
using dorvex::fake::kScripted;
using std::chrono::milliseconds;

namespace {

const std::string kLogin = LoginBytes("test", "test");

// A component logged in to a fresh exchange, watching `extension`.
struct Running {
  explicit Running(const std::u16string& extension = u"102") {
    exchange.Send(kGreeting).AwaitReceived(kLogin).Send(kAccepted);
    EXPECT_TRUE(c.InitialiseOn(exchange.Port(), extension));
    EXPECT_TRUE(exchange.WaitUntilIdle());
    PassTime(milliseconds(30));  // the driver takes the rest of the login reply
  }
  // Sends the bytes and lets the driver's turns run until they are read.
  void Deliver(const std::string& bytes, Millis settle = milliseconds(150)) {
    exchange.Send(bytes);
    PumpWhileSending(settle);
  }
  // The turns run while the exchange is still sending, as they would on a live line, and go on
  // for `settle` of real time after it: on a loaded machine the last bytes may still be on the way.
  void PumpWhileSending(Millis settle = milliseconds(150)) {
    PumpUntil([&] { return exchange.WaitUntilIdle(Millis(0)); }, std::chrono::seconds(10));
    const auto end = std::chrono::steady_clock::now() + settle;
    PumpUntil([&] { return std::chrono::steady_clock::now() >= end; });
  }
  Exchange exchange{kScripted};
  Component c;
};

std::string ShapeA(const std::string& destination, const std::string& caller) {
  return "Event: Dial\r\nPrivilege: call,all\r\nSource: SIP/101-00000001\r\nDestination: " +
         destination + "\r\nCallerID: " + caller + "\r\n\r\n";
}

std::string ShapeB(const std::string& channel, const std::string& destination) {
  return "Event: Dial\r\nPrivilege: call,all\r\nSubEvent: Begin\r\nChannel: " + channel +
         "\r\nDestination: " + destination + "\r\n\r\n";
}

}  // namespace

TEST(Originate, WritesTheActionInOneSendAndReturnsTrue) {
  struct Case {
    std::u16string peer;
    std::string channel, callerid;
  } cases[] = {
      {u"101", "Channel: SIP/101", "Callerid: 101"},
      {u"PJSIP/101", "Channel: PJSIP/101", "Callerid: 101"},
      {u"", "Channel: SIP/", "Callerid: "},
  };
  for (const auto& k : cases) {
    Running r;
    const size_t before = r.exchange.Received().size();
    EXPECT_TRUE(r.c.Originate(k.peer, u"2002", u"C"));
    const std::string expected = "Action: Originate\r\n" + k.channel +
                                 "\r\nContext: C\r\nExten: 2002\r\nPriority: 1\r\n" + k.callerid +
                                 "\r\nAsync: true\r\n\r\n";
    EXPECT_TRUE(r.exchange.WaitUntilReceived(expected));
    EXPECT_EQ(r.exchange.Received().substr(before), expected);
    EXPECT_TRUE(r.c.connection.Errors().empty());
  }
}

TEST(Originate, WithoutAConnectionTheHostGetsTheErrorRecord) {
  Component never;
  EXPECT_FALSE(never.Originate(u"101", u"2002", u"C"));
  ASSERT_EQ(never.connection.Errors().size(), 1u);
  EXPECT_EQ(never.connection.Errors()[0].code, 1006);
  EXPECT_EQ(never.connection.Errors()[0].source, u"Внешняя компонента");
  EXPECT_EQ(never.connection.Errors()[0].descr, u"Not Connected");
  EXPECT_EQ(never.connection.Errors()[0].scode, static_cast<int32_t>(0x80004005u));

  // Initialisation failed: the connection exists but was never opened.
  Component failed;
  EXPECT_FALSE(failed.InitialiseOn(FreePort()));
  EXPECT_FALSE(failed.Originate(u"101", u"2002", u"C"));
  ASSERT_EQ(failed.connection.Errors().size(), 1u);
  EXPECT_EQ(failed.connection.Errors()[0].descr, u"Not Connected");
}

TEST(Originate, OnADroppedConnectionFailsAndWritesNothingMore) {
  Running r;
  r.exchange.StopListening();  // the reconnect after the drop is refused
  r.exchange.CloseConnection();
  ASSERT_TRUE(r.exchange.WaitUntilDisconnected());
  // The driver notices the close.
  ASSERT_TRUE(PumpUntil([&] { return !r.c.SessionConnected(); }));
  EXPECT_FALSE(r.c.Originate(u"101", u"2002", u"C"));
  ASSERT_EQ(r.c.connection.Errors().size(), 1u);
  EXPECT_EQ(r.exchange.Received(), kLogin);
}

TEST(Originate, LineBreaksOrOversizedValuesInAnyParameterWriteNothing) {
  const std::u16string bad[] = {u"2002\r\nAction: Command\r\nCommand: core stop now", u"a\rb",
                                u"a\nb", u"\r\n", std::u16string(100000, u'7')};
  for (int param = 0; param < 3; ++param) {
    for (const auto& value : bad) {
      Running r;
      std::u16string p[3] = {u"101", u"2002", u"C"};
      p[param] = value;
      EXPECT_FALSE(r.c.Originate(p[0], p[1], p[2]));
      ASSERT_EQ(r.c.connection.Errors().size(), 1u);
      const std::u16string descr = r.c.connection.Errors()[0].descr;
      const std::u16string names[] = {u"peer", u"number", u"context"};
      EXPECT_NE(descr.find(names[param]), std::u16string::npos)
          << "the message names the parameter";
      PassTime(milliseconds(30));
      EXPECT_EQ(r.exchange.Received(), kLogin);
    }
  }
}

TEST(IncomingCalls, RaisesOneEventPerMatchingDialBlock) {
  struct Case {
    const char* name;
    std::u16string extension;
    std::string stream;
    std::vector<std::u16string> events;
  } cases[] = {
      {"shape A", u"102", ShapeA("SIP/102-00000002", "101"), {u"101"}},
      {"shape B", u"102", ShapeB("SIP/101-00000001", "SIP/102-00000002"), {u"101"}},
      {"number inside the peer", u"10", ShapeA("SIP/102-00000002", "101"), {u"101"}},
      {"other extension", u"103", ShapeA("SIP/102-00000002", "101"), {}},
      {"empty extension",
       u"",
       ShapeA("SIP/102-00000002", "101") + ShapeB("SIP/101-1", "SIP/102-2"),
       {}},
      {"invalid pattern", u"(", ShapeA("SIP/102-00000002", "101"), {}},
      {"caller not cut", u"102", ShapeA("SIP/102", "101-2"), {u"101-2"}},
      {"trailing blank",
       u"102",
       "Event: Dial \r\nA\r\nB\r\nDestination: SIP/102-1\r\nCallerID: 101\r\n",
       {}},
      {"other case",
       u"102",
       "event: dial\r\nA\r\nB\r\nDestination: SIP/102-1\r\nCallerID: 101\r\n",
       {}},
      // Line 4 and 5 fit both shapes: shape A's event comes first.
      {"both shapes",
       u"102",
       "Event: Dial\r\nA\r\nB\r\nDestination: SIP/102-7 Channel:\r\nDestination: SIP/102-9 "
       "CallerID:\r\n",
       {u"n: SIP/102-9 CallerID:", u"SIP/102"}},
      {"two blocks",
       u"102",
       ShapeA("SIP/102-1", "201") + ShapeB("SIP/202-1", "SIP/102-3"),
       {u"201", u"202"}},
      {"dial begin",
       u"102",
       "Event: DialBegin\r\nChannel: PJSIP/101-00000000\r\nCallerIDNum: 101\r\nDestChannel: "
       "PJSIP/102-00000001\r\n\r\n",
       {u"101"}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Running r(k.extension);
    r.Deliver(k.stream);
    EXPECT_EQ(r.c.Events(), k.events);
    EXPECT_TRUE(r.c.connection.Errors().empty());
  }
}

// Window timers empty the host's event buffer and set its depth to 2 before each event; the
// I/O thread, which may call only ExternalEvent, had the depth set once at initialisation.
TEST(IncomingCalls, EventsAreRaisedAsEachDriverMayRaiseThem) {
  Running r;
  r.c.connection.ForgetCalls();
  r.Deliver(ShapeA("SIP/102-1", "201") + ShapeA("SIP/102-2", "202"));
  const std::vector<std::u16string> onClientThread = {
      u"Clean", u"Depth 2", u"Event Asterisk|New|201",
      u"Clean", u"Depth 2", u"Event Asterisk|New|202"};
  const std::vector<std::u16string> fromThread = {u"Event Asterisk|New|201",
                                                  u"Event Asterisk|New|202"};
#if defined(_WIN32)
  const bool client_thread = true;  // raised on the client's thread, from its message loop
#else
  const bool client_thread = false;
#endif
  EXPECT_EQ(r.c.connection.Calls(), client_thread ? onClientThread : fromThread);
  EXPECT_EQ(r.c.connection.AllCallsFrom(std::this_thread::get_id()), client_thread)
      << "timers raise events on the host's thread, the I/O thread on its own";
}

TEST(IncomingCalls, BlocksSplitAcrossSegmentsAndTurnsAreReportedOnce) {
  const std::string block = ShapeA("SIP/102-00000002", "101");
  const std::string begin =
      "Event: DialBegin\r\nPrivilege: call,all\r\nChannel: SIP/101-0\r\nCallerIDNum: "
      "301\r\nDestChannel: SIP/102-1\r\n\r\n";
  {
    SCOPED_TRACE("lines 30 ms apart");
    Running r;
    size_t from = 0;
    for (size_t at = block.find('\n'); at != std::string::npos; at = block.find('\n', from)) {
      r.exchange.Send(block.substr(from, at + 1 - from)).Delay(milliseconds(30));
      from = at + 1;
    }
    r.PumpWhileSending();
    EXPECT_EQ(r.c.Events(), std::vector<std::u16string>{u"101"});
  }
  for (const std::string& stream : {block, begin}) {
    SCOPED_TRACE("split inside a line");
    Running r;
    for (size_t cut = 0; cut < stream.size(); cut += 7) {
      r.exchange.Send(stream.substr(cut, 7)).Delay(milliseconds(3));
    }
    r.PumpWhileSending();
    EXPECT_EQ(r.c.Events().size(), 1u);
  }
}

TEST(IncomingCalls, ABlockCutOffByTheExchangeIsDroppedAndTheNextSessionWorks) {
  Running r;
  r.exchange.Send("Event: Dial\r\nPrivilege: call,all\r\nSource: SIP/101-1\r\n")
      .CloseConnection()
      .Send(kGreeting)
      .AwaitReceived(kLogin)
      .Send(kAccepted)
      .Send("Destination: SIP/102-1\r\nCallerID: 666\r\n" + ShapeA("SIP/102-2", "201"));
  // The component logs in again at once; the new session's first lines do not finish the old
  // session's block.
  ASSERT_TRUE(PumpUntil([&] { return r.exchange.Accepted() == 2; }));
  ASSERT_TRUE(PumpUntil([&] { return r.exchange.WaitUntilIdle(Millis(0)); }));
  PumpUntil([&] { return !r.c.Events().empty(); });
  PassTime(milliseconds(200));
  EXPECT_EQ(r.c.Events(), std::vector<std::u16string>{u"201"});
}

// An exchange may send a call in the same segment as the login's acceptance: the call is in
// the component's buffer before anything else arrives, and must not wait for more bytes.
TEST(IncomingCalls, ACallThatComesWithTheAcceptanceIsRaisedAtOnce) {
  Exchange exchange{kScripted};
  exchange.Send(kGreeting).AwaitReceived(kLogin).Send(std::string(kAccepted) +
                                                      ShapeA("SIP/102-1", "201"));
  Component c;
  ASSERT_TRUE(c.InitialiseOn(exchange.Port()));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(PumpUntil([&] { return !c.Events().empty(); }, milliseconds(3000)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(1000));
  EXPECT_EQ(c.Events(), std::vector<std::u16string>{u"201"});
}

TEST(IncomingCalls, TheRecordedAsterisk20SessionGivesExactlyTheIncomingCall) {
  Running r;
  r.Deliver(std::string(reinterpret_cast<const char*>(kAsterisk20Session), kAsterisk20SessionSize),
            milliseconds(300));
  EXPECT_EQ(r.c.Events(), std::vector<std::u16string>{u"101"});
}

// An exchange holds a session while the first leg of an Originate without Async rings, and
// sends it nothing meanwhile, incoming calls included. The component asks for Async, so a call
// that comes in while the operator's phone rings is raised as it happens.
TEST(Originate, AnIncomingCallIsRaisedWhileTheOriginatedCallStillRings) {
  dorvex::fake::ExchangeOptions options;
  options.originate_ring = milliseconds(1500);
  options.dial_style = dorvex::fake::DialStyle::kNew;
  Exchange exchange({.protocol = options});
  Component c;
  ASSERT_TRUE(c.InitialiseOn(exchange.Port(), u"102"));
  ASSERT_TRUE(c.Originate(u"101", u"2002", u"C"));
  const auto asked = std::chrono::steady_clock::now();
  PassTime(milliseconds(300));
  exchange.Ring("103", "102");
  ASSERT_TRUE(PumpUntil([&] { return !c.Events().empty(); }));
  const auto took = std::chrono::steady_clock::now() - asked;
  EXPECT_EQ(c.Events(), std::vector<std::u16string>{u"103"});
  EXPECT_LT(took, options.originate_ring - milliseconds(500)) << "the call waited for the ring";
}
