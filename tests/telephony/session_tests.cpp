// The session logic on its own, with no driver: the tests take the steps a driver takes (watch,
// keep-alive, the attempt after a drop) against exchanges on loopback: a scripted peer, the
// fake exchange, and the bytes of real Asterisk 22 sessions.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "dial/session_fixture.h"
#include "platform/lookup.h"
#include "platform/socket.h"
#include "telephony/DialReader.h"
#include "telephony/ManagerSession.h"
#include "telephony/MatchesPattern.h"
#include "telephony/component_harness.h"
#include "tools/fake_exchange/exchange.h"

using namespace dorvex;
using dorvex::fake::Exchange;
using dorvex::fake::kScripted;
using dorvex::test::kAccepted;
using dorvex::test::kGreeting;
using dorvex::test::LoginBytes;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

const std::string kLogin = LoginBytes("test", "test");

SessionSettings On(uint16_t port, const std::u16string& host = u"127.0.0.1") {
  SessionSettings s;
  s.host = host;
  s.port = port;
  s.login = u"test";
  s.secret = u"test";
  s.extension = u"102";
  return s;
}

// Watch steps, as a driver takes them, until `done` holds for what they gave or `limit` passes.
// Between steps the thread's messages are dispatched, as the host's loop does (on Windows the
// socket's arrival notices come that way).
struct Watched {
  std::vector<std::u16string> callers;
  int reconnects = 0;  // steps that asked for the attempt after a drop
};
Watched WatchUntil(ManagerSession& session, const std::function<bool(const Watched&)>& done,
                   milliseconds limit = milliseconds(3000)) {
  Watched w;
  const auto end = Clock::now() + limit;
  while (!done(w) && Clock::now() < end) {
    const ManagerSession::WatchResult r = session.Watch();
    w.callers.insert(w.callers.end(), r.callers.begin(), r.callers.end());
    if (r.reconnect_now) ++w.reconnects;
    if (!r.more_waiting) dorvex::test::PassTime(milliseconds(1));
  }
  return w;
}

// Watches until the peer has sent everything and a little longer, so that any extra event shows.
Watched WatchAll(ManagerSession& session, Exchange& peer) {
  Watched w =
      WatchUntil(session, [&](const Watched&) { return peer.WaitUntilIdle(milliseconds(0)); });
  const Watched tail = WatchUntil(
      session, [](const Watched&) { return false; }, milliseconds(100));
  w.callers.insert(w.callers.end(), tail.callers.begin(), tail.callers.end());
  w.reconnects += tail.reconnects;
  return w;
}

std::u16string U16(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

std::string DialBegin(const std::string& caller, const std::string& linkedid) {
  std::string block = "Event: DialBegin\r\nPrivilege: call,all\r\nChannel: PJSIP/" + caller +
                      "-00000001\r\nCallerIDNum: " + caller +
                      "\r\nDestChannel: PJSIP/102-00000002\r\n";
  if (!linkedid.empty()) block += "Linkedid: " + linkedid + "\r\n";
  return block + "\r\n";
}

}  // namespace

TEST(WatchStep, TakesAtMost1001IterationsAndTheNextStepGoesOn) {
  Exchange exchange{kScripted};
  std::string stream;
  for (int i = 0; i < 1001; ++i) stream += "Event: Noise\r\n";  // one step's worth
  stream += DialBegin("201", "");
  exchange.Send(kGreeting).AwaitReceived(kLogin).Send(kAccepted).Send(stream);
  platform::NameLookup lookup;
  ManagerSession session(On(exchange.Port()), lookup);
  ASSERT_TRUE(session.LogIn());
  ASSERT_TRUE(exchange.WaitUntilIdle());
  // Everything is in before the first step: real time for the loopback to deliver it, and the
  // thread's messages dispatched for the arrival notice (Windows).
  std::this_thread::sleep_for(milliseconds(200));
  dorvex::test::PassTime(milliseconds(1));
  ManagerSession::WatchResult first = session.Watch();
  EXPECT_TRUE(first.callers.empty());
  EXPECT_TRUE(first.more_waiting);
  ManagerSession::WatchResult second = session.Watch();
  EXPECT_EQ(second.callers, std::vector<std::u16string>{u"201"});
  EXPECT_FALSE(second.more_waiting);
}

// A call through a Local channel (a ring group, follow-me) or a queue reaches the phone in two
// legs, each a DialBegin naming the watched extension, both with the call's Linkedid: one event.
TEST(WatchStep, ACallIsAnnouncedOnceAlsoThroughALocalChannelOrAQueue) {
  const struct {
    const char* name;
    std::string bytes;
    size_t legs;  // DialBegin blocks the reader finds for extension 102
    std::u16string caller;
  } sessions[] = {
      {"direct", Recorded(kAsterisk22Direct, kAsterisk22DirectSize), 1, u"101"},
      {"local", Recorded(kAsterisk22Local, kAsterisk22LocalSize), 2, u"101"},
      {"queue", Recorded(kAsterisk22Queue, kAsterisk22QueueSize), 2, u"101"},
      // 103 called 102 while an Originate rang 101; the originated leg has no caller.
      {"originate, sync", Recorded(kAsterisk22OriginateSync, kAsterisk22OriginateSyncSize), 1,
       u"103"},
      {"originate, async", Recorded(kAsterisk22OriginateAsync, kAsterisk22OriginateAsyncSize), 1,
       u"103"},
  };
  for (const auto& s : sessions) {
    SCOPED_TRACE(s.name);
    // What the dial reader alone finds: every leg, each matching the extension.
    DialReader reader;
    std::vector<DialCall> legs;
    size_t from = 0;
    for (size_t lf = s.bytes.find('\n'); lf != std::string::npos; lf = s.bytes.find('\n', from)) {
      std::string line = s.bytes.substr(from, lf - from);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      reader.Feed(std::u16string(line.begin(), line.end()), legs);
      from = lf + 1;
    }
    size_t matching = 0;
    for (const DialCall& leg : legs) {
      if (MatchesPattern(leg.peer, u"102")) {
        ++matching;
        EXPECT_EQ(leg.caller, s.caller);
        EXPECT_EQ(leg.linkedid, legs.front().linkedid) << "one call, one Linkedid";
      }
    }
    EXPECT_EQ(matching, s.legs);

    // The session, fed the same bytes by an exchange, announces the call once.
    Exchange exchange{kScripted};
    exchange.AwaitReceived(kLogin).Send(s.bytes);
    platform::NameLookup lookup;
    ManagerSession session(On(exchange.Port()), lookup);
    ASSERT_TRUE(session.LogIn());
    EXPECT_EQ(WatchAll(session, exchange).callers, std::vector<std::u16string>{s.caller});
  }
}

TEST(WatchStep, RemembersTheLastFewHundredCallsAndNothingTiesCallsWithoutALinkedid) {
  const size_t n = ManagerSession::kRememberedCalls;
  const auto caller = [](size_t i) { return std::to_string(1000 + i); };
  const auto linkedid = [](size_t i) { return "1797.0" + std::to_string(i); };
  std::string stream;
  std::vector<std::u16string> expected;
  for (size_t i = 0; i <= n; ++i) {  // one more call than it remembers
    stream += DialBegin(caller(i), linkedid(i));
    expected.push_back(U16(caller(i)));
  }
  // The oldest has been forgotten, so another leg of it raises again; the newest has not.
  stream += DialBegin(caller(0), linkedid(0)) + DialBegin(caller(n), linkedid(n));
  expected.push_back(U16(caller(0)));
  // Without Linkedid (older exchanges) every block stands for itself.
  stream += DialBegin("777", "") + DialBegin("777", "");
  expected.push_back(u"777");
  expected.push_back(u"777");
  Exchange exchange{kScripted};
  exchange.Send(kGreeting).AwaitReceived(kLogin).Send(kAccepted).Send(stream);
  platform::NameLookup lookup;
  ManagerSession session(On(exchange.Port()), lookup);
  ASSERT_TRUE(session.LogIn());
  EXPECT_EQ(WatchAll(session, exchange).callers, expected);
}

// Each drop of a session that was logged in earns one attempt at once. After a drop, only an
// attempt whose login was accepted earns the next one; a keep-alive that connects does too.
TEST(Drops, EachDropEarnsOneAttemptAtOnce) {
  Exchange exchange{kScripted};
  exchange.Send(kGreeting).AwaitReceived(kLogin).Send(kAccepted).CloseConnection();
  platform::NameLookup lookup;
  ManagerSession session(On(exchange.Port()), lookup);
  ASSERT_TRUE(session.LogIn());
  const auto dropped = [](const Watched& w) { return w.reconnects > 0; };

  Watched w = WatchAll(session, exchange);
  EXPECT_EQ(w.reconnects, 1) << "once for the drop, however many steps see it";
  EXPECT_FALSE(session.Connected());

  // Accepted: the next drop earns another attempt.
  exchange.Send(kGreeting).AwaitReceived(kLogin).Send(kAccepted).CloseConnection();
  session.ReconnectAfterDrop();
  EXPECT_EQ(exchange.Accepted(), 2);
  EXPECT_EQ(WatchUntil(session, dropped).reconnects, 1);

  // Taken but never accepted (the exchange stays silent past the login wait, then drops it):
  // the drop that follows waits for the keep-alive.
  exchange.Send(kGreeting).AwaitReceived(kLogin).Delay(milliseconds(1500)).CloseConnection();
  session.ReconnectAfterDrop();
  EXPECT_EQ(exchange.Accepted(), 3);
  EXPECT_TRUE(session.Connected()) << "the silent session is kept";
  EXPECT_EQ(WatchUntil(session, dropped, milliseconds(1500)).reconnects, 0);
  EXPECT_FALSE(session.Connected()) << "it did drop";

  // The keep-alive connects and logs in: a later drop earns an attempt again.
  exchange.Send(kGreeting).AwaitReceived(kLogin).Send(kAccepted).CloseConnection();
  session.KeepAlive();
  EXPECT_TRUE(exchange.WaitUntilAccepted(4));
  EXPECT_TRUE(exchange.WaitUntilReceived(kLogin));
  EXPECT_EQ(WatchUntil(session, dropped).reconnects, 1);

  // Refused: nothing is adopted; the keep-alive tries again and finds the exchange back.
  exchange.StopListening();
  session.ReconnectAfterDrop();
  EXPECT_FALSE(session.Connected());
  EXPECT_THROW(session.Originate(u"101", u"2002", u"C"), ConnectionError);
  EXPECT_EQ(WatchUntil(session, dropped, milliseconds(100)).reconnects, 0);
}

// An exchange that holds a session while the first leg of an Originate without Async rings
// sends it nothing meanwhile, incoming calls included. The session's Originate asks for Async,
// and the call arrives as it happens.
TEST(Originate, AskingForAsyncKeepsIncomingCallsComingWhileTheFirstLegRings) {
  fake::ExchangeOptions options;
  options.originate_ring = milliseconds(1500);
  options.dial_style = fake::DialStyle::kNew;  // DialBegin, as current exchanges send it
  fake::Exchange exchange({.protocol = options});
  const milliseconds kCallAfter(300);

  // Without Async, as the component wrote it before: the incoming call waits for the ring.
  ManagerConnection plain;
  plain.SetHost(u"127.0.0.1");
  plain.SetPort(exchange.Port());
  plain.SetReadTimeout(10);
  plain.Connect();
  plain.WriteLines({u"Action: login", u"Username: test", u"Secret: test", u"\r\n.\r\n"});
  std::this_thread::sleep_for(milliseconds(100));  // logged in
  const auto rang = Clock::now();
  plain.WriteLines({u"Action: Originate", u"Channel: SIP/101", u"Context: C", u"Exten: 2002",
                    u"Priority: 1", u"Callerid: 101", u"\r\n.\r\n"});
  std::this_thread::sleep_for(kCallAfter);
  exchange.Ring("103", "102");
  DialReader reader;
  std::vector<DialCall> calls;
  while (calls.empty() && Clock::now() - rang < milliseconds(5000)) {
    try {
      reader.Feed(plain.ReadLn(), calls);
    } catch (const ConnectionError&) {
    }
  }
  ASSERT_FALSE(calls.empty());
  const auto held = Clock::now() - rang;
  EXPECT_GE(held, options.originate_ring - milliseconds(50))
      << "the exchange held the call until the first leg answered";

  // The session's Originate: the call is announced while the first leg still rings.
  platform::NameLookup lookup;
  ManagerSession session(On(exchange.Port()), lookup);
  ASSERT_TRUE(session.LogIn());
  session.Originate(u"101", u"2002", u"C");
  const auto asked = Clock::now();
  std::this_thread::sleep_for(kCallAfter);
  exchange.Ring("103", "102");
  const Watched w = WatchUntil(session, [](const Watched& x) { return !x.callers.empty(); });
  const auto took = Clock::now() - asked;
  EXPECT_EQ(w.callers, std::vector<std::u16string>{u"103"});
  EXPECT_LT(took, options.originate_ring - milliseconds(500));
  std::printf(
      "an incoming call during a ringing Originate came %lld ms late without Async, "
      "%lld ms with it\n",
      static_cast<long long>(std::chrono::duration_cast<milliseconds>(held - kCallAfter).count()),
      static_cast<long long>(std::chrono::duration_cast<milliseconds>(took - kCallAfter).count()));
}

namespace {

// A resolver that takes as long as the test says, and knows one name.
std::atomic<int> g_lookup_ms{0};
int SlowResolve(const std::string& host, uint32_t& address) {
  std::this_thread::sleep_for(milliseconds(g_lookup_ms.load()));
  if (host != "exchange.test") return platform::kSocketHostNotFound;
  return platform::ResolveIpv4("127.0.0.1", address);
}

struct SlowResolver {
  SlowResolver() { platform::SetResolveFunctionForTesting(&SlowResolve); }
  ~SlowResolver() { platform::SetResolveFunctionForTesting(nullptr); }
};

milliseconds Since(Clock::time_point t) {
  return std::chrono::duration_cast<milliseconds>(Clock::now() - t);
}

}  // namespace

// A name server that takes 5 s never holds the caller longer than its bound: initialisation
// about a second, the attempt after a drop and the keep-alive no longer than a connect. The
// lookup goes on meanwhile, and the next attempt after it has finished takes its result.
TEST(Lookup, AFiveSecondLookupNeverHoldsTheCallerPastItsBound) {
  SlowResolver resolver;
  const milliseconds kSlow(5000);
  platform::TcpListener listener;
  ASSERT_EQ(listener.Listen(0, 4), 0);
  const uint16_t port = listener.LocalPort();
  platform::NameLookup lookup;
  ManagerSession session(On(port, u"exchange.test"), lookup);
  const size_t lookups = platform::LookupsStarted();

  g_lookup_ms = static_cast<int>(kSlow.count());
  auto t = Clock::now();
  EXPECT_FALSE(session.LogIn());
  EXPECT_LT(Since(t), milliseconds(1500));
  EXPECT_GE(Since(t), milliseconds(ManagerSession::kLogInLookupWaitMs - 50));

  // The keep-alive's own attempts meanwhile: each bounded, none starting a second lookup.
  for (int attempt = 0; attempt < 3; ++attempt) {
    t = Clock::now();
    session.KeepAlive();
    EXPECT_LT(Since(t), milliseconds(ManagerSession::kRedialLookupWaitMs + 150));
    t = Clock::now();
    session.ReconnectAfterDrop();
    EXPECT_LT(Since(t), milliseconds(ManagerSession::kRedialLookupWaitMs + 150));
  }
  EXPECT_EQ(platform::LookupsStarted(), lookups + 1);
  platform::TcpSocket accepted;
  ASSERT_EQ(listener.Accept(0, accepted), 0);
  EXPECT_FALSE(accepted.IsOpen()) << "nothing connected while the name was unknown";

  // The lookup has finished: the next attempt connects at once and logs in.
  g_lookup_ms = 0;
  std::this_thread::sleep_for(kSlow);
  t = Clock::now();
  session.KeepAlive();
  EXPECT_LT(Since(t), milliseconds(100));
  EXPECT_EQ(platform::LookupsStarted(), lookups + 1) << "it took the finished lookup's result";
  ASSERT_EQ(listener.Accept(1000, accepted), 0);
  ASSERT_TRUE(accepted.IsOpen());
  std::string received;
  const auto end = Clock::now() + milliseconds(2000);
  while (received.find("\r\n.\r\n\r\n") == std::string::npos && Clock::now() < end) {
    char buf[256];
    size_t got = 0;
    if (accepted.Receive(buf, sizeof buf, got) == 0 && got > 0) received.append(buf, got);
    std::this_thread::sleep_for(milliseconds(1));
  }
  EXPECT_EQ(received, kLogin);
}

TEST(Lookup, AnUnknownNameIsHostNotFound) {
  SlowResolver resolver;
  g_lookup_ms = 0;
  platform::NameLookup lookup;
  ManagerConnection c;
  c.SetHost(u"nowhere.test");
  c.SetPort(5038);
  c.SetNameLookup(&lookup, 1000);
  try {
    c.Connect();
    ADD_FAILURE() << "connected to an unknown name";
  } catch (const SocketError& e) {
    EXPECT_EQ(e.Code(), platform::kSocketHostNotFound);
    EXPECT_STREQ(e.what(), "Socket Error # 11001\r\nHost not found.");
  }
  // A dotted address is taken as it is: no lookup at all.
  const size_t lookups = platform::LookupsStarted();
  uint32_t address = 0;
  EXPECT_EQ(lookup.Resolve("127.0.0.1", 0, address), 0);
  EXPECT_EQ(platform::LookupsStarted(), lookups);
}
