// Initialisation, login, the keep-alive timer and teardown.
#include <gtest/gtest.h>

#include "platform/timer.h"
#include "support/loopback_peer.h"
#include "telephony/component_harness.h"

using namespace dorvex::test;
using dorvex::platform::LiveTimerCount;
using std::chrono::milliseconds;

TEST(Login, AcceptedLoginWritesTheActionAndStartsBothTimers) {
  LoopbackPeer exchange;
  exchange.Send(kGreeting).AwaitReceived("\r\n.\r\n\r\n").Send(kAccepted);
  const size_t timers = LiveTimerCount();
  Component c;
  EXPECT_TRUE(c.Initialise(u"127.0.0.1", PortText(exchange.Port()), u"admin", u"s3cret", u"102"));
  EXPECT_EQ(exchange.Received(), LoginBytes("admin", "s3cret"));
  EXPECT_EQ(LiveTimerCount(), timers + 2);
  ASSERT_TRUE(c.object().Timer && c.object().Timer1);
  EXPECT_EQ(c.object().Timer->Interval(), 10u);
  EXPECT_EQ(c.object().Timer1->Interval(), 10000u);
  EXPECT_TRUE(c.object().Timer->Enabled() && c.object().Timer1->Enabled());
  EXPECT_EQ(c.object().MyGlobNumber, u"102");
  EXPECT_TRUE(c.connection.errors.empty());
}

TEST(Login, OnlyTheExactAcceptanceTextWithinOneHundredLinesCounts) {
  struct Case {
    const char* name;
    std::string reply;
    bool accepted;
  } cases[] = {
      {"after other text", "Response: Success\r\nMessage: xx Authentication accepted yy\r\n", true},
      {"other letter case", "Response: Success\r\nMessage: authentication accepted\r\n", false},
      {"failed", "Response: Error\r\nMessage: Authentication failed\r\n", false},
      // The greeting is the first of the hundred reads; 98 more lines leave room for one.
      {"100th line",
       std::string() +
           [] {
             std::string s;
             for (int i = 0; i < 98; ++i) s += "Event: Noise\r\n";
             return s;
           }() +
           "Message: Authentication accepted\r\n",
       true},
      {"101st line",
       std::string() +
           [] {
             std::string s;
             for (int i = 0; i < 99; ++i) s += "Event: Noise\r\n";
             return s;
           }() +
           "Message: Authentication accepted\r\n",
       false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    LoopbackPeer exchange;
    // All of it up front, so that no read attempt is spent waiting for the reply.
    exchange.Send(kGreeting + k.reply);
    const size_t timers = LiveTimerCount();
    Component c;
    EXPECT_EQ(c.InitialiseOn(exchange.Port()), k.accepted);
    EXPECT_EQ(LiveTimerCount(), timers + (k.accepted ? 2 : 0));
  }
}

TEST(Login, SilentExchangeGivesFalseAfterAboutASecondAndNoTimers) {
  LoopbackPeer exchange;  // accepts, never answers
  const size_t timers = LiveTimerCount();
  Component c;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(c.InitialiseOn(exchange.Port()));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, milliseconds(500));  // a hundred 10 ms read time-outs
  EXPECT_LT(took, milliseconds(10000));
  EXPECT_TRUE(exchange.WaitUntilReceived(LoginBytes("test", "test")));
  EXPECT_EQ(LiveTimerCount(), timers);
}

TEST(Login, UnreachableExchangeGivesFalseAndNothingRetries) {
  const uint16_t port = FreePort();
  const size_t timers = LiveTimerCount();
  Component c;
  EXPECT_FALSE(c.InitialiseOn(port));
  EXPECT_EQ(LiveTimerCount(), timers);
  ASSERT_TRUE(c.object().idTCPClient1);
  EXPECT_FALSE(c.object().idTCPClient1->Connected());
}

TEST(Login, BadPortLeavesANeverOpenedConnection) {
  LoopbackPeer exchange;
  struct Case {
    const char* name;
    V8Variant port;
  };
  std::u16string notInt = u"50x38", empty;
  V8Variant asText{}, asEmpty{}, asNumber{};
  asText.vt = VTYPE_PWSTR;
  asText.pwstrVal = notInt.data();
  asText.wstrLen = 5;
  asEmpty.vt = VTYPE_PWSTR;
  asEmpty.pwstrVal = empty.data();
  asNumber.vt = VTYPE_I4;
  asNumber.lVal = exchange.Port();  // a number, not text: reads as empty
  for (const Case& k :
       {Case{"not an integer", asText}, Case{"empty", asEmpty}, Case{"number", asNumber}}) {
    SCOPED_TRACE(k.name);
    Component c;
    Params p({u"127.0.0.1", u"", u"test", u"test", u"102"});
    p[1] = k.port;
    V8Variant ret;
    EXPECT_TRUE(c.Call(0, p, ret));
    EXPECT_EQ(ret.vt, VTYPE_BOOL);
    EXPECT_EQ(ret.bVal, 0);
    ASSERT_TRUE(c.object().idTCPClient1);
    EXPECT_FALSE(c.object().idTCPClient1->Connected());
    EXPECT_THROW(c.object().idTCPClient1->WriteLn(u"x"), std::exception);
  }
  EXPECT_EQ(exchange.Accepted(), 0);
}

TEST(Login, LineBreakInLoginOrSecretWritesNothing) {
  const std::u16string bad[] = {u"a\rb", u"a\nb", u"a\r\nAction: Command", u"\n",
                                std::u16string(100000, u'x')};
  for (int field = 0; field < 2; ++field) {
    for (const auto& value : bad) {
      LoopbackPeer exchange;
      exchange.Send(kGreeting).Send(kAccepted);
      Component c;
      const std::u16string port = PortText(exchange.Port());
      EXPECT_FALSE(field == 0 ? c.Initialise(u"127.0.0.1", port, value, u"test", u"102")
                              : c.Initialise(u"127.0.0.1", port, u"test", value, u"102"));
      PassTime(milliseconds(50));
      EXPECT_EQ(exchange.Received(), "");
      EXPECT_TRUE(c.connection.errors.empty());
    }
  }
}

TEST(Login, KeepAliveLogsInAgainEveryTenSecondsAndReconnectsAfterADrop) {
  LoopbackPeer exchange;
  const std::string login = LoginBytes("test", "test");
  exchange.Send(kGreeting).AwaitReceived(login).Send(kAccepted);
  Component c;
  ASSERT_TRUE(c.InitialiseOn(exchange.Port()));
  PassTime(milliseconds(9000));
  EXPECT_EQ(exchange.Received(), login);  // nothing before the interval has passed
  PassTime(milliseconds(1500));
  EXPECT_TRUE(exchange.WaitUntilReceived(login + login));

  // The exchange drops the session: the next keep-alive tick connects again and logs in.
  exchange.CloseConnection().Send(kGreeting);
  ASSERT_TRUE(exchange.WaitUntilDisconnected());
  PassTime(milliseconds(10500));
  ASSERT_TRUE(exchange.WaitUntilAccepted(2));
  EXPECT_TRUE(exchange.WaitUntilReceived(login));
  EXPECT_EQ(exchange.Received(1), login);
  EXPECT_TRUE(c.connection.errors.empty());
}

TEST(Login, UnreachableAfterADropEachKeepAliveFailsQuietly) {
  auto exchange = std::make_unique<LoopbackPeer>();
  exchange->Send(kGreeting).AwaitReceived("\r\n.\r\n\r\n").Send(kAccepted).CloseConnection();
  Component c;
  ASSERT_TRUE(c.InitialiseOn(exchange->Port()));
  ASSERT_TRUE(exchange->WaitUntilDisconnected());
  exchange->StopListening();
  PassTime(milliseconds(10500));  // the keep-alive tick finds nothing to connect to
  EXPECT_EQ(exchange->Accepted(), 1);
  EXPECT_TRUE(c.connection.errors.empty());
  ASSERT_TRUE(c.object().Timer1);
}

TEST(Login, SecondInitialisationReplacesConnectionAndTimers) {
  LoopbackPeer first, second;
  first.Send(kGreeting).AwaitReceived("\r\n.\r\n\r\n").Send(kAccepted);
  second.Send(kGreeting).AwaitReceived("\r\n.\r\n\r\n").Send(kAccepted);
  const size_t timers = LiveTimerCount();
  Component c;
  ASSERT_TRUE(c.InitialiseOn(first.Port()));
  ASSERT_TRUE(c.InitialiseOn(second.Port(), u"103"));
  EXPECT_TRUE(first.WaitUntilDisconnected());
  EXPECT_EQ(LiveTimerCount(), timers + 2);
  EXPECT_EQ(c.object().MyGlobNumber, u"103");
  EXPECT_EQ(second.Accepted(), 1);
}

TEST(Login, DestroyingARunningComponentClosesAndStopsEverything) {
  LoopbackPeer exchange;
  exchange.Send(kGreeting).AwaitReceived("\r\n.\r\n\r\n").Send(kAccepted);
  const size_t timers = LiveTimerCount();
  auto c = std::make_unique<Component>();
  ASSERT_TRUE(c->InitialiseOn(exchange.Port()));
  c->Destroy();
  EXPECT_TRUE(exchange.WaitUntilDisconnected());
  EXPECT_EQ(LiveTimerCount(), timers);
  const std::string before = exchange.Received();
  PassTime(milliseconds(10500));  // the host keeps pumping: no tick of the dead component runs
  EXPECT_EQ(exchange.Received(), before);
  EXPECT_EQ(exchange.Accepted(), 1);
}
