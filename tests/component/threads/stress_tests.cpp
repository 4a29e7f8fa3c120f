// The component's I/O thread against the host's thread. The host originates in a loop while
// the exchanges close and reset their sessions, and the I/O threads log in again (at once, and
// at the keep-alive) and raise the calls that stream in; then the host tears the components
// down, also while a reconnect waits for its login. Built to run under ThreadSanitizer too.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "component/component_harness.h"
#include "component/reliability/traffic.h"
#include "platform/lookup.h"

using namespace dorvex::test;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

const std::string kLogin = LoginBytes("test", "test");
// How every action the component writes ends: its last header's CR LF, the terminator line.
constexpr std::string_view kActionEnd = "\r\n\r\n";

std::string OriginateBytes(const std::string& number) {
  return "Action: Originate\r\nChannel: SIP/101\r\nContext: stress\r\nExten: " + number +
         "\r\nPriority: 1\r\nCallerid: 101\r\nAsync: true\r\n\r\n";
}

double MsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

size_t Count(const std::string& bytes, std::string_view needle) {
  size_t n = 0;
  for (size_t at = bytes.find(needle); at != std::string::npos; at = bytes.find(needle, at + 1)) {
    ++n;
  }
  return n;
}

// Stopping a session waits for its thread: at most a connect attempt (100 ms) and a read of
// the login wait (10 ms), never the whole login wait (about a second).
constexpr double kPromptly = 500;

bool WaitFor(const std::function<bool()>& done, milliseconds limit) {
  const auto end = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(milliseconds(1));
  }
  return true;
}

// What the exchange received, read back as whole actions: each must be the login or the
// Originate of a call that answered true, byte for byte, and each call's at most once.
struct WireAudit {
  size_t logins = 0, originates = 0;
  std::vector<std::string> faults;
};

WireAudit Audit(const std::string& wire, const std::map<std::string, bool>& answered) {
  WireAudit a;
  std::map<std::string, int> seen;
  size_t from = 0;
  for (size_t end = wire.find(kActionEnd); end != std::string::npos;
       end = wire.find(kActionEnd, from)) {
    const std::string action = wire.substr(from, end + kActionEnd.size() - from);
    from = end + kActionEnd.size();
    if (action == kLogin) {
      ++a.logins;
      continue;
    }
    const std::string exten = "\r\nExten: ";
    const size_t at = action.find(exten);
    const std::string number =
        at == std::string::npos
            ? ""
            : action.substr(at + exten.size(), action.find('\r', at + 2) - at - exten.size());
    const auto call = answered.find(number);
    if (action != OriginateBytes(number) || call == answered.end()) {
      a.faults.push_back("not a whole action of ours: " + action.substr(0, 120));
    } else if (!call->second) {
      a.faults.push_back("the Originate of a failed call reached the wire: " + number);
    } else if (seen[number]++ > 0) {
      a.faults.push_back("written twice: " + number);
    } else {
      ++a.originates;
    }
  }
  if (from != wire.size()) a.faults.push_back("a cut-off action: " + wire.substr(from, 120));
  return a;
}

// Why a failed Originate's error record is not one of a session that is down; empty when it is.
std::string Unexpected(const FakeConnection::Error& e) {
  if (e.descr == u"Not Connected" || e.descr == u"Connection Closed Gracefully." ||
      e.descr.rfind(u"Socket Error # ", 0) == 0) {
    return "";
  }
  return std::string(e.descr.begin(), e.descr.end());
}

// Why the events are not an in-order, once-each selection of the calls streamed; empty if so.
std::string NotASelection(const std::vector<std::u16string>& events,
                          const std::vector<std::u16string>& streamed) {
  size_t next = 0;
  for (const std::u16string& e : events) {
    const auto it = std::find(streamed.begin() + static_cast<ptrdiff_t>(next), streamed.end(), e);
    if (it == streamed.end()) {
      return "out of order, twice or never streamed: " + std::string(e.begin(), e.end());
    }
    next = static_cast<size_t>(it - streamed.begin()) + 1;
  }
  return "";
}

// Dial blocks for extension 102, one a piece.
Traffic Calls(size_t count, size_t first) {
  Traffic t;
  for (size_t i = 0; i < count; ++i) t.Dial(std::to_string(first + i));
  return t;
}

std::vector<std::string> OneBlockAPiece(const Traffic& t) {
  std::vector<std::string> pieces;
  for (size_t from = 0, end; (end = t.bytes.find("\r\n\r\n", from)) != std::string::npos;
       from = end + 4) {
    pieces.push_back(t.bytes.substr(from, end + 4 - from));
  }
  return pieces;
}

}  // namespace

TEST(Threads, OriginateWhileSessionsDropLogInAgainAndRaiseCalls) {
#if defined(_WIN32)
  GTEST_SKIP() << "no I/O thread";
#endif
  constexpr size_t kComponents = 4;
  constexpr int kDrops = 160;  // all exchanges together, one every few milliseconds
  struct Row {
    std::unique_ptr<Watched> w;
    Traffic streamed;
    std::map<std::string, bool> answered;  // number -> the Originate answered true
    double destroy_ms = 0;
    size_t events_at_destroy = 0;
  };
  std::vector<Row> rows(kComponents);
  for (size_t k = 0; k < kComponents; ++k) {
    rows[k].w = std::make_unique<Watched>();
    if (k == 0) {  // one by name: each of its reconnects looks the name up on a helper thread
      EXPECT_TRUE(rows[k].w->c.Initialise(u"localhost", PortText(rows[k].w->exchange->Port()),
                                          u"test", u"test", u"102"));
    }
    rows[k].streamed = Calls(4000, 100000 * (k + 1));
    rows[k].w->exchange->Stream(OneBlockAPiece(rows[k].streamed), std::chrono::microseconds(500));
  }

  // The exchanges' side, each in turn: a close, a reset, or a close whose reconnect is dropped
  // again while it waits for its login (that attempt fails; the keep-alive tries again).
  std::atomic<bool> dropping{true};
  std::thread chaos([&] {
    for (int d = 0; d < kDrops; ++d) {
      std::this_thread::sleep_for(milliseconds(3 + d % 7));
      dorvex::fake::Exchange& ex = *rows[static_cast<size_t>(d) % kComponents].w->exchange;
      switch (d / kComponents % 3) {
        case 0:
          ex.EndSessions(false);
          break;
        case 1:
          ex.EndSessions(true);
          break;
        case 2:
          ex.Behave({dorvex::fake::Answers::kNone});
          ex.EndSessions(false);
          std::this_thread::sleep_for(milliseconds(5));
          ex.EndSessions(true);
          ex.Behave(dorvex::fake::kStreaming);
          break;
      }
    }
    dropping = false;
  });
  // The host's side: Originate on every component in turn, and every few rounds a keep-alive
  // interval of the test clock, so that logins on live sessions meet the Originates too.
  const size_t lookups_before = LookupsStarted();
  const auto start = Clock::now();
  size_t calls = 0, failed = 0;
  for (int round = 0; dropping; ++round) {
    for (size_t k = 0; k < kComponents; ++k) {
      const std::string number = std::to_string(1000000 * (k + 1) + static_cast<size_t>(round));
      const bool ok =
          rows[k].w->c.Originate(u"101", std::u16string(number.begin(), number.end()), u"stress");
      rows[k].answered[number] = ok;
      ++calls;
      failed += ok ? 0 : 1;
    }
    if (round % 10 == 9) AdvanceTestClock(milliseconds(10000));
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  chaos.join();
  const double ran_ms = MsSince(start);
  const size_t lookups = LookupsStarted() - lookups_before;
  EXPECT_GT(lookups, 0u) << "the reconnects by name looked nothing up";

  // Torn down while the exchanges still stream (and a session may be logging in again).
  for (Row& r : rows) {
    const auto t = Clock::now();
    r.w->c.Destroy();
    r.destroy_ms = MsSince(t);
    r.events_at_destroy = r.w->c.Events().size();
  }
  std::this_thread::sleep_for(milliseconds(100));

  size_t logged_in = 0, originates = 0, events = 0;
  std::map<std::u16string, size_t> kinds;  // the failed Originates' records
  double slowest_destroy = 0;
  for (size_t k = 0; k < kComponents; ++k) {
    SCOPED_TRACE("component " + std::to_string(k));
    Row& r = rows[k];
    const WireAudit a = Audit(r.w->exchange->Received(), r.answered);
    for (const std::string& f : a.faults) ADD_FAILURE() << f;
    const auto errors = r.w->c.connection.Errors();
    size_t refused = 0;
    for (const auto& [number, ok] : r.answered) refused += ok ? 0 : 1;
    EXPECT_EQ(errors.size(), refused);
    for (const auto& e : errors) {
      EXPECT_EQ(Unexpected(e), "");
      ++kinds[e.descr.rfind(u"Socket Error # ", 0) == 0 ? u"socket error" : e.descr];
    }
    const auto raised = r.w->c.Events();
    EXPECT_EQ(NotASelection(raised, r.streamed.callers), "");
    EXPECT_EQ(raised.size(), r.events_at_destroy) << "an event after DestroyObject returned";
    EXPECT_EQ(r.w->c.connection.strayCalls, 0);
    // The run did what it is for: sessions came back, calls went out and came in.
    EXPECT_GE(r.w->exchange->LoggedIn(), 3);
    EXPECT_GT(a.originates, 0u);
    EXPECT_GT(raised.size(), 0u);
    EXPECT_LT(r.destroy_ms, kPromptly);
    logged_in += static_cast<size_t>(r.w->exchange->LoggedIn());
    originates += a.originates;
    events += raised.size();
    slowest_destroy = std::max(slowest_destroy, r.destroy_ms);
  }
  std::printf(
      "stress: %zu components, %d drops in %.0f ms; %zu Originates (%zu failed, %zu on the "
      "wire); %zu sessions logged in, %zu name lookups; %zu events; slowest DestroyObject %.1f "
      "ms\n",
      kComponents, kDrops, ran_ms, calls, failed, originates, logged_in, lookups, events,
      slowest_destroy);
  for (const auto& [kind, n] : kinds) {
    std::printf("stress: failed with \"%s\": %zu\n", std::string(kind.begin(), kind.end()).c_str(),
                n);
  }
}

// The host's calls that stop or replace a session, made while its I/O thread has reconnected
// after a drop and waits for the login's acceptance. Originate meanwhile fails at once: the
// lock is never held across that wait.
TEST(Threads, TeardownAndSecondInitialisationWhileAReconnectWaitsForItsLogin) {
#if defined(_WIN32)
  GTEST_SKIP() << "no I/O thread";
#endif
  enum class Act { kDestroy, kDone, kInitialise };
  const struct {
    const char* name;
    Act act;
    bool reset;
  } cases[] = {
      {"DestroyObject after a reset", Act::kDestroy, true},
      {"DestroyObject after a close", Act::kDestroy, false},
      {"Done after a reset", Act::kDone, true},
      {"a second initialisation after a close", Act::kInitialise, false},
      {"a second initialisation after a reset", Act::kInitialise, true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Watched w;
    const Traffic before = Calls(200, 500000);
    w.exchange->Stream(OneBlockAPiece(before), std::chrono::microseconds(200));
    ASSERT_TRUE(WaitFor([&] { return w.c.Events().size() >= 10; }, milliseconds(5000)));
    w.exchange->Behave({dorvex::fake::Answers::kNone});
    const size_t logins = Count(w.exchange->Received(), kLogin);
    w.exchange->EndSessions(k.reset);
    // The I/O thread noticed the drop, connected again and sent its login: now it waits.
    ASSERT_TRUE(WaitFor([&] { return Count(w.exchange->Received(), kLogin) > logins; },
                        milliseconds(2000)));

    auto t = Clock::now();
    EXPECT_FALSE(w.c.Originate(u"101", u"2002", u"stress"));
    const double originate_ms = MsSince(t);
    ASSERT_EQ(w.c.connection.Errors().size(), 1u);
    EXPECT_EQ(Unexpected(w.c.connection.Errors()[0]), "");
    EXPECT_LT(originate_ms, 100.0) << "Originate waited for the reconnect";

    dorvex::fake::Exchange next(dorvex::fake::kStreaming);
    const Traffic after = Calls(20, 600000);
    next.Stream(OneBlockAPiece(after));
    // The old session is down: it has raised all it ever will.
    const std::vector<std::u16string> old_events = w.c.Events();
    t = Clock::now();
    switch (k.act) {
      case Act::kDestroy:
        w.c.Destroy();
        break;
      case Act::kDone:
        w.c.host().Done();
        break;
      case Act::kInitialise:
        EXPECT_TRUE(w.c.InitialiseOn(next.Port()));
        break;
    }
    const double took_ms = MsSince(t);
    const std::string old_wire = w.exchange->Received();
    w.exchange->Behave(dorvex::fake::kStreaming);  // a session still there would be logged in
    w.exchange->Stream(OneBlockAPiece(Calls(20, 700000)));

    std::vector<std::u16string> expected = old_events;
    if (k.act == Act::kInitialise) {
      expected.insert(expected.end(), after.callers.begin(), after.callers.end());
      EXPECT_TRUE(w.c.Originate(u"101", u"2003", u"stress"));
      EXPECT_TRUE(
          WaitFor([&] { return next.Received().find(OriginateBytes("2003")) != std::string::npos; },
                  milliseconds(2000)));
      EXPECT_TRUE(
          WaitFor([&] { return w.c.Events().size() >= expected.size(); }, milliseconds(5000)));
      EXPECT_EQ(Count(next.Received(), kLogin), 1u);
    }
    std::this_thread::sleep_for(milliseconds(100));
    EXPECT_EQ(w.c.Events(), expected) << "only the replacement's calls after the stop";
    EXPECT_EQ(w.exchange->Received(), old_wire) << "the stopped session wrote again";
    EXPECT_EQ(NotASelection(old_events, before.callers), "");
    EXPECT_LT(took_ms, kPromptly) << "waited out the reconnect's login wait";
    std::printf("teardown: %s: %.1f ms (Originate meanwhile %.2f ms)\n", k.name, took_ms,
                originate_ms);
  }
}
