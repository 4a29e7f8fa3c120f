// Initialisation, login, the keep-alive, reconnecting after a drop, and teardown, through the
// host's view of the component, with the driver of this run.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "base/text.h"
#include "component/component_harness.h"
#include "platform/socket.h"
#include "support/ports.h"
#include "support/test_sockets.h"
#include "tools/fake_exchange/exchange.h"

using namespace dorvex::test;
using dorvex::Error;
namespace addin = dorvex::addin;
using dorvex::fake::Exchange;
using dorvex::fake::kScripted;
using std::chrono::milliseconds;

namespace {

const std::string kLogin = LoginBytes("test", "test");

}  // namespace

TEST(Login, AcceptedLoginWritesTheActionAndStartsTheDriver) {
  Exchange exchange{kScripted};
  exchange.Send(kGreeting).AwaitReceived("\r\n\r\n").Send(kAccepted);
  Component c;
  EXPECT_TRUE(c.Initialise(u"127.0.0.1", PortText(exchange.Port()), u"admin", u"s3cret", u"102"));
  EXPECT_EQ(exchange.Received(), LoginBytes("admin", "s3cret"));
  ASSERT_NE(c.driver(), nullptr);
  EXPECT_EQ(SessionSettingsOf(*c.driver()).extension, u"102");
#if defined(_WIN32)
  EXPECT_TRUE(c.connection.Calls().empty());
#else
  // The event queue is made deep once, from the host's thread, for the thread's events.
  EXPECT_EQ(c.connection.Calls(), std::vector<std::u16string>{u"Depth 1000"});
#endif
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
    Component c;
    EXPECT_EQ(c.InitialiseOn(exchange.Port()), k.accepted);
    EXPECT_EQ(c.driver() != nullptr, k.accepted);
  }
}

TEST(Login, SilentExchangeGivesFalseAfterAboutASecondAndNothingRuns) {
  Exchange exchange{kScripted};  // accepts, never answers
  Component c;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(c.InitialiseOn(exchange.Port()));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, milliseconds(500));  // a hundred 10 ms read time-outs
  EXPECT_LT(took, milliseconds(10000));
  EXPECT_TRUE(exchange.WaitUntilReceived(kLogin));
  EXPECT_EQ(c.driver(), nullptr);
  // An unaccepted session is not kept: the exchange sees it closed.
  EXPECT_TRUE(exchange.WaitUntilDisconnected());
}

TEST(Login, UnreachableOrBadPortGivesFalseAndLeavesNothingRunning) {
  Exchange exchange{kScripted};
  std::u16string notInt = u"50x38", empty;
  const std::u16string freePort = PortText(FreePort());
  addin::Variant asText{}, asEmpty{}, asNumber{}, unreachable{};
  asText.vt = addin::kTypePwstr;
  asText.pwstrVal = notInt.data();
  asText.wstrLen = 5;
  asEmpty.vt = addin::kTypePwstr;
  asEmpty.pwstrVal = empty.data();
  asNumber.vt = addin::kTypeI4;
  asNumber.lVal = exchange.Port();  // a number, not text: reads as empty
  unreachable.vt = addin::kTypePwstr;
  unreachable.pwstrVal = const_cast<char16_t*>(freePort.data());
  unreachable.wstrLen = static_cast<uint32_t>(freePort.size());
  const struct {
    const char* name;
    addin::Variant port;
  } cases[] = {{"not an integer", asText},
               {"empty", asEmpty},
               {"number", asNumber},
               {"nothing listens", unreachable}};
  std::vector<std::unique_ptr<Component>> components;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    components.push_back(std::make_unique<Component>());
    Component& c = *components.back();
    Params p({u"127.0.0.1", u"", u"test", u"test", u"102"});
    p[1] = k.port;
    addin::Variant ret;
    EXPECT_TRUE(c.Call(0, p, ret));
    EXPECT_EQ(ret.vt, addin::kTypeBool);
    EXPECT_EQ(ret.bVal, 0);
    EXPECT_EQ(c.driver(), nullptr);
  }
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
  Exchange exchange{kScripted};
  exchange.Send(kGreeting).AwaitReceived(kLogin).Send(kAccepted);
  Component c;
  FailDriversWith("no timer window for this thread");
  addin::Variant ret{};
  Params p({u"127.0.0.1", PortText(exchange.Port()), u"test", u"test", u"102"});
  const bool called = c.Call(0, p, ret);
  FailDriversWith(nullptr);
  EXPECT_FALSE(called);
  EXPECT_EQ(ret.vt, addin::kTypeBool);
  EXPECT_EQ(ret.bVal, 0);
  ASSERT_EQ(c.connection.Errors().size(), 1u);
  EXPECT_EQ(c.connection.Errors()[0].descr, u"no timer window for this thread");
  EXPECT_EQ(c.driver(), nullptr);
  EXPECT_TRUE(exchange.WaitUntilDisconnected()) << "the accepted session is closed again";
}

// A driver refused by the system reports its code; the host reads it in its own language. A
// reason the driver words itself (the Windows call that failed) is passed on as it is.
TEST(Login, ARefusedDriverIsReportedInTheHostsLanguage) {
  const struct {
    const char16_t* locale;  // null: never told
    Error code;
    const char* reason;
    std::u16string text;
  } cases[] = {
      {nullptr, Error::kNoThread, nullptr, u"the component's I/O thread cannot run: no thread"},
      {u"en_GB", Error::kNoWakeSignal, nullptr,
       u"the component's I/O thread cannot run: no eventfd"},
      {u"ru_RU", Error::kNoThread, nullptr,
       u"компонента не может запустить свой поток ввода-вывода: нет потока"},
      {u"RU", Error::kNoWakeSignal, nullptr,
       u"компонента не может запустить свой поток ввода-вывода: нет eventfd"},
      {u"ru", Error::kOk, "the notice window cannot work: SetTimer failed with error 8",
       u"the notice window cannot work: SetTimer failed with error 8"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(dorvex::ToUtf8(k.text));
    Exchange exchange{kScripted};
    exchange.Send(kGreeting).AwaitReceived(kLogin).Send(kAccepted);
    Component c;
    if (k.locale) c.host().SetLocale(k.locale);
    FailDriversWith(k.code);
    FailDriversWith(k.reason);
    addin::Variant ret{};
    Params p({u"127.0.0.1", PortText(exchange.Port()), u"test", u"test", u"102"});
    const bool called = c.Call(0, p, ret);
    FailDriversWith(Error::kOk);
    FailDriversWith(nullptr);
    EXPECT_FALSE(called);
    EXPECT_EQ(ret.bVal, 0);
    ASSERT_EQ(c.connection.Errors().size(), 1u);
    EXPECT_EQ(c.connection.Errors()[0].code, 1006);
    EXPECT_EQ(c.connection.Errors()[0].descr, k.text);
    EXPECT_EQ(c.driver(), nullptr);
    EXPECT_TRUE(exchange.WaitUntilDisconnected()) << "the accepted session is closed again";
  }
}

// The keep-alive login comes 9 to 11 s after the last; an exchange that answers keeps the
// session, one that says nothing within 5 s of it has it counted as dropped and logged in anew.
TEST(Login, KeepAliveLogsInAgainEvery9To11SecondsAndMustBeAnswered) {
  const std::string kAlready = "Response: Success\r\nMessage: Already authenticated\r\n\r\n";
  for (bool answers : {true, false}) {
    SCOPED_TRACE(answers ? "answering exchange" : "silent exchange");
    Exchange exchange{kScripted};
    exchange.Send(kGreeting).AwaitReceived(kLogin).Send(kAccepted);
    if (answers) {
      exchange.AwaitReceived(kLogin).Send(kAlready).AwaitReceived(kLogin).Send(kAlready);
    } else {
      exchange.AwaitReceived(kLogin).AwaitReceived(kLogin).Send(kAccepted);  // a new connection
    }
    Component c;
    ASSERT_TRUE(c.InitialiseOn(exchange.Port()));
    PassTime(milliseconds(8900));
    EXPECT_EQ(exchange.Received(), kLogin);  // nothing before the shortest interval
    PassTime(milliseconds(2200));
    EXPECT_TRUE(exchange.WaitUntilReceived(kLogin + kLogin));
    if (answers) {
      PassTime(milliseconds(11000));
      EXPECT_TRUE(exchange.WaitUntilReceived(kLogin + kLogin + kLogin));
      EXPECT_EQ(exchange.Accepted(), 1);
    } else {
      // Given up 5 s after the keep-alive, and tried again at once: at most 16.1 s in all.
      PassTime(milliseconds(5000));
      EXPECT_TRUE(PumpUntil([&] { return exchange.Accepted() == 2; }));
      EXPECT_TRUE(exchange.WaitUntilReceived(kLogin));
      EXPECT_TRUE(PumpUntil([&] { return c.SessionConnected(); }));
    }
    EXPECT_TRUE(c.connection.Errors().empty());
  }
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
    // The driver may already be logged in again by now: timed from the request.
    const auto dropped = std::chrono::steady_clock::now();
    ASSERT_TRUE(PumpUntil([&] { return exchange.Accepted() == 2; }));
    ASSERT_TRUE(exchange.WaitUntilReceived(kLogin));
    const auto took = std::chrono::steady_clock::now() - dropped;
#if defined(_WIN32)
    EXPECT_LT(took, milliseconds(250)) << "notices, on a loaded machine";
#else
    EXPECT_LT(took, milliseconds(100));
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

// An exchange that restarts: refused for a while, then listening again on the same port. The
// component is back within 2.5 s of it listening.
TEST(Reconnect, ARestartedExchangeIsLoggedInAgainSoonAfterItListens) {
  for (int away_ms : {3000, 12000}) {
    SCOPED_TRACE("away " + std::to_string(away_ms) + " ms");
    auto exchange = std::make_unique<Exchange>(kScripted);
    exchange->Send(kGreeting).AwaitReceived(kLogin).Send(kAccepted);
    Component c;
    ASSERT_TRUE(c.InitialiseOn(exchange->Port()));
    ASSERT_TRUE(exchange->WaitUntilIdle());
    const uint16_t port = exchange->Port();
    exchange->StopListening();  // refuses from now on
    exchange->CloseConnection();
    ASSERT_TRUE(exchange->WaitUntilDisconnected());
    PassTime(milliseconds(away_ms));
    EXPECT_FALSE(c.SessionConnected());
    dorvex::test::TcpListener back;
    ASSERT_EQ(back.Listen(port, 4), dorvex::Error::kOk) << "the port was taken meanwhile";
    dorvex::platform::TcpSocket session;
    for (int step = 0; step < 250 && !session.IsOpen(); ++step) {  // 2.5 s of the test clock
      PassTime(milliseconds(10));
      back.Accept(0, session);
    }
    ASSERT_TRUE(session.IsOpen()) << "no attempt within 2.5 s of listening again";
    c.Destroy();
  }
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
  first.Send(kGreeting).AwaitReceived("\r\n\r\n").Send(kAccepted);
  second.Send(kGreeting).AwaitReceived("\r\n\r\n").Send(kAccepted);
  Component c;
  ASSERT_TRUE(c.InitialiseOn(first.Port()));
  ASSERT_TRUE(c.InitialiseOn(second.Port(), u"103"));
  EXPECT_TRUE(first.WaitUntilDisconnected());
  ASSERT_NE(c.driver(), nullptr);
  EXPECT_EQ(SessionSettingsOf(*c.driver()).extension, u"103");
  EXPECT_EQ(second.Accepted(), 1);
  PassTime(milliseconds(500));
  EXPECT_EQ(first.Accepted(), 1) << "the old session does not come back";
}

TEST(Login, DestroyingOrDoneStopsEverything) {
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
    s->exchange.Send(kGreeting).AwaitReceived("\r\n\r\n").Send(kAccepted);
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
  PassTime(milliseconds(10500));  // the host keeps pumping: nothing of either session runs
  for (Stopped* s : {&viaDone, &viaDestroy}) {
    EXPECT_EQ(s->exchange.Received(), s->received);
    EXPECT_EQ(s->exchange.Accepted(), 1);
    EXPECT_EQ(s->c->connection.Calls(), s->calls) << "no host call after the stop";
  }
}

namespace {

// A name server that takes as long as the test says, and knows one name.
std::atomic<int> g_lookup_ms{0};
dorvex::Error SlowResolve(const std::string& host,
                          std::vector<dorvex::platform::IpAddress>& addresses) {
  std::this_thread::sleep_for(milliseconds(g_lookup_ms.load()));
  if (host != "exchange.test") return dorvex::Error::kHostNotFound;
  return dorvex::platform::ResolveAddresses("127.0.0.1", addresses);
}

struct SlowResolver {
  SlowResolver() { UseResolver(&SlowResolve); }
  ~SlowResolver() {
    UseResolver(nullptr);
    g_lookup_ms = 0;
  }
};

// A name server whose one name has the loopback addresses of the test, in its order.
std::vector<dorvex::platform::IpFamily> g_order;
dorvex::Error OrderedResolve(const std::string& host,
                             std::vector<dorvex::platform::IpAddress>& addresses) {
  if (host != "exchange.test") return dorvex::Error::kHostNotFound;
  for (const auto family : g_order) addresses.push_back(Loopback(family));
  return dorvex::Error::kOk;
}

}  // namespace

// The initialisation waits for a slow lookup about a second and no more; a second
// initialisation of the same name waits for the same lookup instead of starting another, and
// once it has finished the next one takes its result.
TEST(Lookup, TheInitialisationWaitsForASlowNameServerAboutASecond) {
  SlowResolver resolver;
  Exchange exchange{kScripted};
  exchange.Send(kGreeting).AwaitReceived(kLogin).Send(kAccepted);
  Component c;
  const std::u16string port = PortText(exchange.Port());
  const size_t lookups = LookupsStarted();
  g_lookup_ms = 3000;
  auto t = std::chrono::steady_clock::now();
  EXPECT_FALSE(c.Initialise(u"exchange.test", port, u"test", u"test", u"102"));
  const auto took = std::chrono::steady_clock::now() - t;
  EXPECT_GE(took, milliseconds(950));
  EXPECT_LT(took, milliseconds(1600));
  EXPECT_EQ(exchange.Accepted(), 0);
  EXPECT_FALSE(c.Initialise(u"exchange.test", port, u"test", u"test", u"102"));
  EXPECT_EQ(LookupsStarted(), lookups + 1) << "one lookup for both";
  std::this_thread::sleep_for(milliseconds(1200));  // it has finished
  t = std::chrono::steady_clock::now();
  EXPECT_TRUE(c.Initialise(u"exchange.test", port, u"test", u"test", u"102"));
  EXPECT_LT(std::chrono::steady_clock::now() - t, milliseconds(500));
  EXPECT_EQ(LookupsStarted(), lookups + 1) << "it took the finished lookup's result";
}

// After a drop the reconnects look the name up again; while the name server takes 5 s the
// client's thread is never held (Originate answers at once, and the message loop is never
// stuck), only one lookup runs, and once it has finished the session logs in again.
TEST(Lookup, ASlowNameServerAfterADropNeverHoldsTheClient) {
  SlowResolver resolver;
  Exchange exchange{kScripted};
  exchange.Send(kGreeting).AwaitReceived(kLogin).Send(kAccepted);
  Component c;
  ASSERT_TRUE(c.Initialise(u"exchange.test", PortText(exchange.Port()), u"test", u"test", u"102"));
  ASSERT_TRUE(exchange.WaitUntilIdle());
  const size_t lookups = LookupsStarted();
  g_lookup_ms = 5000;
  exchange.CloseConnection();
  exchange.Send(kGreeting).AwaitReceived(kLogin).Send(kAccepted);
  ASSERT_TRUE(exchange.WaitUntilDisconnected());
  ASSERT_TRUE(PumpUntil([&] { return !c.SessionConnected(); }));  // the component saw it too
  milliseconds longest{0};
  const auto until = std::chrono::steady_clock::now() + milliseconds(3000);
  while (std::chrono::steady_clock::now() < until) {
    auto t = std::chrono::steady_clock::now();
    EXPECT_FALSE(c.Originate(u"101", u"2002", u"C"));  // "Not Connected" while logging in again
    longest = std::max(
        longest, std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - t));
    t = std::chrono::steady_clock::now();
    PassTime(milliseconds(20));
    longest = std::max(longest, std::chrono::duration_cast<milliseconds>(
                                    std::chrono::steady_clock::now() - t - milliseconds(20)));
  }
  EXPECT_LT(longest, milliseconds(50)) << "the client's thread was held";
  EXPECT_EQ(exchange.Accepted(), 1) << "nothing connected while the name was unknown";
  EXPECT_EQ(LookupsStarted(), lookups + 1) << "one lookup, not one per attempt";
  g_lookup_ms = 0;
  EXPECT_TRUE(PumpUntil([&] { return exchange.Accepted() == 2 && c.SessionConnected(); },
                        milliseconds(10000)));
  EXPECT_EQ(LookupsStarted(), lookups + 1) << "it took the finished lookup's result";
}

// A name with addresses of both families: each is tried in the resolver's order until one
// connects, at the initialisation within its bounds; a reconnect starts with the one that
// connected, so an address that never answers does not hold it.
TEST(Lookup, EachAddressOfANameIsTriedInTurn) {
  using dorvex::platform::IpFamily;
  struct Case {
    const char* what;
    std::vector<IpFamily> order;
    bool exchange_on_v6;
    bool first_never_answers;  // the first address drops the connect unanswered
  };
  const Case cases[] = {
      {"IPv6 refused, then IPv4", {IpFamily::kV6, IpFamily::kV4}, false, false},
      {"IPv4 refused, then IPv6", {IpFamily::kV4, IpFamily::kV6}, true, false},
      {"IPv6 alone", {IpFamily::kV6}, true, false},
      {"IPv4 never answers, then IPv6", {IpFamily::kV4, IpFamily::kV6}, true, true},
  };
  UseResolver(&OrderedResolve);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    g_order = c.order;
    std::optional<UnansweredPort> unanswered;
    uint16_t port = 0;
    if (c.first_never_answers) {
      unanswered.emplace();
      if (!unanswered->Ready()) {
        std::fprintf(stderr, "skipped: connects to a full queue are refused here\n");
        continue;
      }
      port = unanswered->Port();
    }
    Exchange exchange({.behaviour = kScripted, .port = port, .ipv6 = c.exchange_on_v6});
    exchange.Send(kGreeting).AwaitReceived(kLogin).Send(kAccepted);
    Component comp;
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(
        comp.Initialise(u"exchange.test", PortText(exchange.Port()), u"test", u"test", u"102"));
    EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(1600));
    ASSERT_TRUE(exchange.WaitUntilIdle());
    EXPECT_EQ(exchange.Accepted(), 1);
    exchange.CloseConnection();
    exchange.Send(kGreeting).AwaitReceived(kLogin).Send(kAccepted);
    ASSERT_TRUE(exchange.WaitUntilDisconnected());
    EXPECT_TRUE(PumpUntil([&] { return exchange.Accepted() == 2 && comp.SessionConnected(); },
                          milliseconds(10000)));
  }
  UseResolver(nullptr);
}

TEST(Lookup, AnUnknownNameFailsAndADottedAddressIsNeverLookedUp) {
  SlowResolver resolver;
  Exchange exchange{kScripted};
  exchange.Send(kGreeting).AwaitReceived(kLogin).Send(kAccepted);
  Component c;
  const size_t lookups = LookupsStarted();
  EXPECT_FALSE(c.Initialise(u"nowhere.test", PortText(exchange.Port()), u"test", u"test", u"102"));
  EXPECT_EQ(LookupsStarted(), lookups + 1);
  EXPECT_EQ(exchange.Accepted(), 0);
  EXPECT_TRUE(c.InitialiseOn(exchange.Port()));  // 127.0.0.1
  EXPECT_EQ(LookupsStarted(), lookups + 1);
}
