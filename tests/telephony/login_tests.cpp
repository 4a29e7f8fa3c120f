// Initialisation, login, the keep-alive, reconnecting after a drop, and teardown, through the
// host's view of the component, with the driver of this run.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "drivers/timer_driver.h"
#include "platform/timer.h"
#include "support/ports.h"
#include "telephony/component_harness.h"
#include "tools/fake_exchange/exchange.h"

using namespace dorvex::test;
using dorvex::DriverKind;
using dorvex::fake::Exchange;
using dorvex::fake::kScripted;
using dorvex::platform::LiveTimerCount;
using std::chrono::milliseconds;

namespace {

bool OnTimers() { return ActiveDriver() == DriverKind::kWindowTimers; }
// The window timers a running component holds with this run's driver.
size_t TimersWhile(bool running) { return running && OnTimers() ? 2 : 0; }

const std::string kLogin = LoginBytes("test", "test");

}  // namespace

TEST(Login, AcceptedLoginWritesTheActionAndStartsTheDriver) {
  Exchange exchange{kScripted};
  exchange.Send(kGreeting).AwaitReceived("\r\n.\r\n\r\n").Send(kAccepted);
  const size_t timers = LiveTimerCount();
  Component c;
  EXPECT_TRUE(c.Initialise(u"127.0.0.1", PortText(exchange.Port()), u"admin", u"s3cret", u"102"));
  EXPECT_EQ(exchange.Received(), LoginBytes("admin", "s3cret"));
  ASSERT_NE(c.driver(), nullptr);
  EXPECT_EQ(c.driver()->Settings().extension, u"102");
  EXPECT_EQ(LiveTimerCount(), timers + TimersWhile(true));
  if (OnTimers()) {
    auto* timed = dynamic_cast<dorvex::TimerDriver*>(c.driver());
    ASSERT_NE(timed, nullptr);
    EXPECT_EQ(timed->WatchInterval(), 10u);
    EXPECT_EQ(timed->KeepAliveInterval(), 10000u);
    EXPECT_TRUE(c.connection.Calls().empty());
  } else {
    // The event queue is made deep once, from the host's thread, for the thread's events.
    EXPECT_EQ(c.connection.Calls(), std::vector<std::u16string>{u"Depth 1000"});
  }
  EXPECT_TRUE(c.connection.Errors().empty());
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
    Exchange exchange{kScripted};
    // All of it up front, so that no read attempt is spent waiting for the reply.
    exchange.Send(kGreeting + k.reply);
    const size_t timers = LiveTimerCount();
    Component c;
    EXPECT_EQ(c.InitialiseOn(exchange.Port()), k.accepted);
    EXPECT_EQ(c.driver() != nullptr, k.accepted);
    EXPECT_EQ(LiveTimerCount(), timers + TimersWhile(k.accepted));
  }
}

TEST(Login, SilentExchangeGivesFalseAfterAboutASecondAndNothingRuns) {
  Exchange exchange{kScripted};  // accepts, never answers
  const size_t timers = LiveTimerCount();
  Component c;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(c.InitialiseOn(exchange.Port()));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, milliseconds(500));  // a hundred 10 ms read time-outs
  EXPECT_LT(took, milliseconds(10000));
  EXPECT_TRUE(exchange.WaitUntilReceived(kLogin));
  EXPECT_EQ(c.driver(), nullptr);
  EXPECT_EQ(LiveTimerCount(), timers);
  // An unaccepted session is not kept: the exchange sees it closed.
  EXPECT_TRUE(exchange.WaitUntilDisconnected());
}

TEST(Login, UnreachableOrBadPortGivesFalseAndLeavesNothingRunning) {
  Exchange exchange{kScripted};
  std::u16string notInt = u"50x38", empty;
  const std::u16string freePort = PortText(FreePort());
  V8Variant asText{}, asEmpty{}, asNumber{}, unreachable{};
  asText.vt = VTYPE_PWSTR;
  asText.pwstrVal = notInt.data();
  asText.wstrLen = 5;
  asEmpty.vt = VTYPE_PWSTR;
  asEmpty.pwstrVal = empty.data();
  asNumber.vt = VTYPE_I4;
  asNumber.lVal = exchange.Port();  // a number, not text: reads as empty
  unreachable.vt = VTYPE_PWSTR;
  unreachable.pwstrVal = const_cast<char16_t*>(freePort.data());
  unreachable.wstrLen = static_cast<uint32_t>(freePort.size());
  const struct {
    const char* name;
    V8Variant port;
  } cases[] = {{"not an integer", asText},
               {"empty", asEmpty},
               {"number", asNumber},
               {"nothing listens", unreachable}};
  const size_t timers = LiveTimerCount();
  std::vector<std::unique_ptr<Component>> components;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    components.push_back(std::make_unique<Component>());
    Component& c = *components.back();
    Params p({u"127.0.0.1", u"", u"test", u"test", u"102"});
    p[1] = k.port;
    V8Variant ret;
    EXPECT_TRUE(c.Call(0, p, ret));
    EXPECT_EQ(ret.vt, VTYPE_BOOL);
    EXPECT_EQ(ret.bVal, 0);
    EXPECT_EQ(c.driver(), nullptr);
  }
  EXPECT_EQ(LiveTimerCount(), timers);
  PassTime(milliseconds(10500));  // nothing retries
  EXPECT_EQ(exchange.Accepted(), 0);
  for (auto& c : components) EXPECT_TRUE(c->connection.Calls().empty());
}

TEST(Login, LineBreakInLoginOrSecretWritesNothing) {
  const std::u16string bad[] = {u"a\rb", u"a\nb", u"a\r\nAction: Command", u"\n",
                                std::u16string(100000, u'x')};
  for (int field = 0; field < 2; ++field) {
    for (const auto& value : bad) {
      Exchange exchange{kScripted};
      exchange.Send(kGreeting).Send(kAccepted);
      Component c;
      const std::u16string port = PortText(exchange.Port());
      EXPECT_FALSE(field == 0 ? c.Initialise(u"127.0.0.1", port, value, u"test", u"102")
                              : c.Initialise(u"127.0.0.1", port, u"test", value, u"102"));
      PassTime(milliseconds(50));
      EXPECT_EQ(exchange.Received(), "");
      EXPECT_TRUE(c.connection.Errors().empty());
    }
  }
}

TEST(Login, ADriverThatCannotRunGivesFalseAndSaysWhy) {
  if (!OnTimers()) GTEST_SKIP() << "the I/O thread has no timers to refuse";
  Exchange exchange{kScripted};
  exchange.Send(kGreeting).AwaitReceived(kLogin).Send(kAccepted);
  Component c;
  dorvex::platform::FailTimersForTesting("no timer window for this thread");
  V8Variant ret{};
  Params p({u"127.0.0.1", PortText(exchange.Port()), u"test", u"test", u"102"});
  const bool called = c.Call(0, p, ret);
  dorvex::platform::FailTimersForTesting(nullptr);
  EXPECT_FALSE(called);
  EXPECT_EQ(ret.vt, VTYPE_BOOL);
  EXPECT_EQ(ret.bVal, 0);
  ASSERT_EQ(c.connection.Errors().size(), 1u);
  EXPECT_EQ(c.connection.Errors()[0].descr, u"no timer window for this thread");
  EXPECT_EQ(c.driver(), nullptr);
  EXPECT_TRUE(exchange.WaitUntilDisconnected()) << "the accepted session is closed again";
}

TEST(Login, KeepAliveLogsInAgainEveryTenSeconds) {
  Exchange exchange{kScripted};
  exchange.Send(kGreeting).AwaitReceived(kLogin).Send(kAccepted);
  Component c;
  ASSERT_TRUE(c.InitialiseOn(exchange.Port()));
  PassTime(milliseconds(9000));
  EXPECT_EQ(exchange.Received(), kLogin);  // nothing before the interval has passed
  PassTime(milliseconds(1500));
  EXPECT_TRUE(exchange.WaitUntilReceived(kLogin + kLogin));
  PassTime(milliseconds(10000));
  EXPECT_TRUE(exchange.WaitUntilReceived(kLogin + kLogin + kLogin));
  EXPECT_EQ(exchange.Accepted(), 1);
  EXPECT_TRUE(c.connection.Errors().empty());
}

// A session that drops while the exchange stays up is logged in again at once, for a close and
// for a reset alike; a call right after raises its event.
TEST(Reconnect, ADroppedSessionIsLoggedInAgainAtOnce) {
  for (bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "close");
    Exchange exchange{kScripted};
    exchange.Send(kGreeting).AwaitReceived(kLogin).Send(kAccepted);
    Component c;
    ASSERT_TRUE(c.InitialiseOn(exchange.Port()));
    ASSERT_TRUE(exchange.WaitUntilIdle());
    if (reset) {
      exchange.ResetConnection();
    } else {
      exchange.CloseConnection();
    }
    exchange.Send(kGreeting).AwaitReceived(kLogin).Send(kAccepted);
    // With timers nothing runs until the test pumps, so the drop can be waited for first; the
    // thread may already be logged in again by then, and is timed from the request.
    if (OnTimers()) {
      ASSERT_TRUE(exchange.WaitUntilDisconnected());
    }
    const auto dropped = std::chrono::steady_clock::now();
    [[maybe_unused]] const auto clock = dorvex::platform::ScheduleNow();
    ASSERT_TRUE(PumpUntil([&] { return exchange.Accepted() == 2; }));
    ASSERT_TRUE(exchange.WaitUntilReceived(kLogin));
    const auto took = std::chrono::steady_clock::now() - dropped;
#if defined(_WIN32)
    EXPECT_LT(took, milliseconds(250)) << "a couple of 10 ms ticks, on a loaded machine";
#else
    EXPECT_LT(took, milliseconds(100));
    // Natively the timers run on the test clock: at most two watch ticks of it went by.
    if (OnTimers()) {
      EXPECT_LE(dorvex::platform::ScheduleNow() - clock, milliseconds(20));
    }
#endif
    ASSERT_TRUE(PumpUntil([&] { return exchange.WaitUntilIdle(Millis(0)); }));
    exchange.Send(
        "Event: DialBegin\r\nChannel: PJSIP/101-1\r\nDestChannel: PJSIP/102-2\r\nCallerIDNum: "
        "101\r\nLinkedid: 1.1\r\n\r\n");
    EXPECT_TRUE(PumpUntil([&] { return !c.Events().empty(); }));
    EXPECT_EQ(c.Events(), std::vector<std::u16string>{u"101"});
    EXPECT_EQ(exchange.Received(1), kLogin) << "no keep-alive was needed";
  }
}

// Down for 15 s: one attempt at the drop, then one per keep-alive, and logged in again at the
// first keep-alive after the exchange is back.
TEST(Reconnect, AnExchangeThatStaysDownIsTriedAtTheKeepAliveOnly) {
  auto exchange = std::make_unique<Exchange>(kScripted);
  exchange->Send(kGreeting).AwaitReceived(kLogin).Send(kAccepted);
  Component c;
  ASSERT_TRUE(c.InitialiseOn(exchange->Port()));
  ASSERT_TRUE(exchange->WaitUntilIdle());
  const uint16_t port = exchange->Port();
  exchange->StopListening();  // refuses from now on; the session itself stays
  exchange->CloseConnection();
  ASSERT_TRUE(exchange->WaitUntilDisconnected());
  // The immediate attempt is refused; nothing else happens before the keep-alive.
  PassTime(milliseconds(9000));
  EXPECT_TRUE(c.connection.Errors().empty());
  // Back at 15 s on the same port: the 10 s keep-alive was refused, the 20 s one logs in.
  PassTime(milliseconds(6000));
  dorvex::platform::TcpListener back;
  ASSERT_EQ(back.Listen(port, 4), 0) << "the port was taken meanwhile";
  dorvex::platform::TcpSocket session;
  ASSERT_EQ(back.Accept(0, session), 0);
  EXPECT_FALSE(session.IsOpen()) << "no attempt between the keep-alives";
  PassTime(milliseconds(4000));
  ASSERT_EQ(back.Accept(0, session), 0);
  EXPECT_FALSE(session.IsOpen());
  PassTime(milliseconds(1500));  // 20.5 s
  ASSERT_TRUE(PumpUntil([&] {
    if (!session.IsOpen()) back.Accept(0, session);
    return session.IsOpen();
  }));
  dorvex::platform::TcpSocket extra;
  ASSERT_EQ(back.Accept(50, extra), 0);
  EXPECT_FALSE(extra.IsOpen()) << "one connect at the keep-alive";
}

// An exchange that takes each login and drops the session at once: one connect per drop, never
// more, and no storm of connects beside the keep-alive.
TEST(Reconnect, AFlappingExchangeCostsOneConnectPerDrop) {
  Exchange exchange{kScripted};
  constexpr int kDrops = 100;
  for (int i = 0; i <= kDrops; ++i) {
    exchange.Send(kGreeting).AwaitReceived(kLogin).Send(kAccepted);
    if (i < kDrops) exchange.CloseConnection();
  }
  Component c;
  ASSERT_TRUE(c.InitialiseOn(exchange.Port()));
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(PumpUntil([&] { return exchange.WaitUntilIdle(Millis(0)); }, Millis(60000)));
  PassTime(milliseconds(200));
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // The test clock moves 10 ms per pump step; every keep-alive it passed may add one connect.
  EXPECT_EQ(exchange.Accepted(), kDrops + 1);
  PassTime(milliseconds(1000));
  EXPECT_EQ(exchange.Accepted(), kDrops + 1) << "the last session stays";
  EXPECT_TRUE(c.SessionConnected());
  RecordProperty("seconds_for_100_drops", std::to_string(seconds));
}

TEST(Login, SecondInitialisationReplacesTheSession) {
  Exchange first{kScripted}, second{kScripted};
  first.Send(kGreeting).AwaitReceived("\r\n.\r\n\r\n").Send(kAccepted);
  second.Send(kGreeting).AwaitReceived("\r\n.\r\n\r\n").Send(kAccepted);
  const size_t timers = LiveTimerCount();
  Component c;
  ASSERT_TRUE(c.InitialiseOn(first.Port()));
  ASSERT_TRUE(c.InitialiseOn(second.Port(), u"103"));
  EXPECT_TRUE(first.WaitUntilDisconnected());
  EXPECT_EQ(LiveTimerCount(), timers + TimersWhile(true));
  ASSERT_NE(c.driver(), nullptr);
  EXPECT_EQ(c.driver()->Settings().extension, u"103");
  EXPECT_EQ(second.Accepted(), 1);
  PassTime(milliseconds(500));
  EXPECT_EQ(first.Accepted(), 1) << "the old session does not come back";
}

TEST(Login, DestroyingOrDoneStopsEverything) {
  const size_t timers = LiveTimerCount();
  const std::string call =
      "Event: DialBegin\r\nChannel: SIP/101-1\r\nDestChannel: SIP/102-2\r\nCallerIDNum: "
      "101\r\n\r\n";
  struct Stopped {
    Exchange exchange{kScripted};
    std::unique_ptr<Component> c = std::make_unique<Component>();
    std::string received;
    std::vector<std::u16string> calls;
  } viaDone, viaDestroy;
  for (Stopped* s : {&viaDone, &viaDestroy}) {
    s->exchange.Send(kGreeting).AwaitReceived("\r\n.\r\n\r\n").Send(kAccepted);
    ASSERT_TRUE(s->c->InitialiseOn(s->exchange.Port()));
  }
  viaDone.c->host().Done();
  EXPECT_EQ(viaDone.c->driver(), nullptr);
  viaDestroy.c->Destroy();
  for (Stopped* s : {&viaDone, &viaDestroy}) {
    EXPECT_TRUE(s->exchange.WaitUntilDisconnected());
    s->received = s->exchange.Received();
    s->calls = s->c->connection.Calls();
    s->exchange.Send(call);
  }
  EXPECT_EQ(LiveTimerCount(), timers);
  PassTime(milliseconds(10500));  // the host keeps pumping: nothing of either session runs
  for (Stopped* s : {&viaDone, &viaDestroy}) {
    EXPECT_EQ(s->exchange.Received(), s->received);
    EXPECT_EQ(s->exchange.Accepted(), 1);
    EXPECT_EQ(s->c->connection.Calls(), s->calls) << "no host call after the stop";
  }
}
