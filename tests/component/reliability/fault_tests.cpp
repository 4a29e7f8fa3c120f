// Bad input and faults on the manager connection never reach the host: no error record, no
// crash, every complete dial block reported exactly once, memory bounded, and after a lost
// connection the component logs in again (at once, or at the keep-alive after the
// exchange is back).
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <optional>
#include <thread>

#include "component/reliability/process_probe.h"
#include "component/reliability/traffic.h"
#include "tools/fake_exchange/exchange.h"

using namespace dorvex::test;
using dorvex::fake::Exchange;
using dorvex::fake::kScripted;
using std::chrono::duration_cast;
using std::chrono::microseconds;
using std::chrono::milliseconds;

namespace {

constexpr size_t kMemoryBound = 64u << 20;
// A session dropped by an exchange that stays up is back at once; one whose exchange restarts
// may find it not listening yet, and is back by the keep-alive (every 10 s) after that.
constexpr Millis kReloginAtOnce{1000};
constexpr Millis kReloginByKeepAlive{11000};

// Growth of peak resident memory over a stretch of a test, printed and recorded.
class PeakWindow {
 public:
  explicit PeakWindow(std::string name) : name_(std::move(name)) {}
  size_t Growth() const { return meter_.Growth(); }
  void Report(const std::string& more = "") const {
    std::printf("peak: %s: %.1f MiB (growth %.1f MiB%s)%s\n", name_.c_str(), meter_.Peak() / kMiB,
                Growth() / kMiB, meter_.Sampled() ? ", sampled every ms" : "", more.c_str());
    std::string key = "peak_growth_mib_" + name_;
    for (char& ch : key) {
      if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
    }
    ::testing::Test::RecordProperty(key, std::to_string(Growth() / kMiB));
  }

 private:
  std::string name_;
  PeakMeter meter_;
};

double Ms(microseconds us) { return us.count() / 1000.0; }

// Bytes 00 to FF but `skip`.
std::string AllBytesBut(int skip) {
  std::string run;
  for (int b = 0; b < 256; ++b) {
    if (b != skip) run += static_cast<char>(b);
  }
  return run;
}

// Bytes 00 to FF without LF (a line's worth), then the same run again with its LF in place.
std::string EveryByte() { return AllBytesBut('\n') + "\r\n" + AllBytesBut(-1) + "\r\n"; }

// A fixed pseudo-random byte soup, ended by CR LF so that the next line starts clean.
std::string Soup(size_t size) {
  std::string s(size, '\0');
  uint32_t x = 12345;
  for (char& c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return s + "\r\n";
}

struct StreamPlan {
  Traffic traffic;
  size_t piece_bytes = 0;  // 0: by lines, or all at once when piece_lines is 0 too
  size_t piece_lines = 0;
  microseconds every{0};
  Millis host_busy{0};
  Millis max_stall{0};  // 0: reported, not bounded
};

StreamPlan LongLine() {
  StreamPlan p;
  p.traffic.Dial("4001").Raw(std::string(1 << 20, 'A')).Raw("\n").Dial("4002").Noise(2);
  return p;
}

StreamPlan BinaryBytes() {
  StreamPlan p;
  const std::string noLf = AllBytesBut('\n');
  p.traffic.Raw(EveryByte())
      .Dial("5001\xe9\xff", "X-Bytes: " + noLf)
      .Dial("5002\x01\x7f", noLf)
      .Raw(Soup(64 * 1024))
      .Dial("5003", "\xff\xfe: \x80\x81")
      .Raw(EveryByte());
  return p;
}

StreamPlan Burst() {
  StreamPlan p;
  // 100 000 events, every hundredth a dial block.
  for (int i = 0; i < 1000; ++i) p.traffic.Noise(99).Dial(std::to_string(600000 + i));
  return p;
}

StreamPlan Drip() {
  StreamPlan p;
  p.traffic.Dial("7001").Dial("7002");
  p.piece_bytes = 1;
  p.every = milliseconds(5);
  return p;
}

StreamPlan BusyHost() {
  StreamPlan p;
  // 2 000 lines a second for 5 s, a dial block about every 100 lines, while the host's thread
  // dispatches nothing.
  for (int i = 0; p.traffic.Lines() < 10000; ++i) {
    p.traffic.Noise(30).Dial(std::to_string(800000 + i));
  }
  p.piece_lines = 2;
  p.every = milliseconds(1);
  p.host_busy = milliseconds(5000);
  // An exchange gives up on a client whose socket stays full; the receive buffer is sized so
  // that it never does here.
  p.max_stall = milliseconds(100);
  return p;
}

}  // namespace

TEST(Faults, BadStreamsRaiseEveryDialBlockOnceWithinBoundedMemory) {
  const struct {
    const char* name;
    StreamPlan (*plan)();
  } faults[] = {
      {"1 MiB line without LF", &LongLine},          {"binary and non-ASCII bytes", &BinaryBytes},
      {"100 000 events in one burst", &Burst},       {"one byte every 5 ms", &Drip},
      {"host busy 5 s at 2 000 lines/s", &BusyHost},
  };
  for (const auto& f : faults) {
    SCOPED_TRACE(f.name);
    StreamPlan plan = f.plan();
    std::vector<std::string> pieces = plan.piece_bytes ? Chop(plan.traffic.bytes, plan.piece_bytes)
                                      : plan.piece_lines
                                          ? ChopLines(plan.traffic.bytes, plan.piece_lines)
                                          : std::vector<std::string>{plan.traffic.bytes};
    std::string().swap(plan.traffic.bytes);
    Watched w;
    PeakWindow peak(f.name);
    const auto start = std::chrono::steady_clock::now();
    w.exchange->Stream(std::move(pieces), plan.every);
    // The host's thread is busy elsewhere: no message is dispatched, no timer runs.
    if (plan.host_busy.count() > 0) std::this_thread::sleep_for(plan.host_busy);
    Drain({&w}, {plan.traffic.callers.size()});
    const auto took = duration_cast<milliseconds>(std::chrono::steady_clock::now() - start);

    EXPECT_TRUE(w.exchange->Idle());
    EXPECT_EQ(w.c.Events(), plan.traffic.callers);
    EXPECT_TRUE(w.c.connection.Errors().empty());
    EXPECT_LT(peak.Growth(), kMemoryBound);
    if (plan.max_stall.count() > 0) {
      EXPECT_LT(w.exchange->LongestStall(), plan.max_stall);
    }
    char more[160];
    std::snprintf(more, sizeof more,
                  "; %zu events; exchange's longest stall %.1f ms, largest lag %.1f ms; %lld ms",
                  w.c.Events().size(), Ms(w.exchange->LongestStall()), Ms(w.exchange->LargestLag()),
                  static_cast<long long>(took.count()));
    peak.Report(more);
  }
}

TEST(Faults, AfterAClosedResetOrRestartedExchangeTheComponentLogsInAgain) {
  enum class Kind { kClose, kReset, kRestart };
  const struct {
    const char* name;
    Kind kind;
  } faults[] = {{"close", Kind::kClose}, {"reset", Kind::kReset}, {"restart", Kind::kRestart}};
  const size_t n = std::size(faults);
  // All three side by side, so that one keep-alive interval serves them all.
  PeakWindow peak("close, reset and restart");
  std::vector<std::unique_ptr<Watched>> rows;
  std::vector<Watched*> all;
  std::vector<Traffic> before(n), after(n);
  for (size_t i = 0; i < n; ++i) {
    rows.push_back(std::make_unique<Watched>());
    all.push_back(rows.back().get());
    const std::string id = std::to_string(i);
    before[i].Noise(20).Dial("1" + id + "01").Noise(20).Dial("1" + id + "02");
    after[i].Noise(5).Dial("2" + id + "01").Noise(20).Dial("2" + id + "02");
    rows[i]->exchange->Stream({before[i].bytes, CutOffDialBlock()});
  }
  std::vector<size_t> expected(n);
  for (size_t i = 0; i < n; ++i) expected[i] = before[i].callers.size();
  Drain(all, expected);

  for (size_t i = 0; i < n; ++i) {
    std::unique_ptr<Exchange>& ex = rows[i]->exchange;
    switch (faults[i].kind) {
      case Kind::kClose:
        ex->EndSessions(false);
        break;
      case Kind::kReset:
        ex->EndSessions(true);
        break;
      case Kind::kRestart: {
        const uint16_t port = ex->Port();
        ex.reset();  // stops; a new exchange listens on the same port
        ex = std::make_unique<Exchange>(dorvex::fake::kStreaming, port);
        break;
      }
    }
    ex->Stream({after[i].bytes});
  }
  // The exchanges are back: each component must log in again, at once or at its next
  // keep-alive; the moment is read off each exchange's count of logged-in sessions.
  const int sessions[] = {2, 2, 1};  // a restarted exchange counts its sessions afresh
  std::vector<std::optional<Millis>> back(n);
  PumpUntil(
      [&](Millis elapsed) {
        bool done = true;
        for (size_t i = 0; i < n; ++i) {
          if (!back[i] && rows[i]->exchange->LoggedIn() >= sessions[i]) back[i] = elapsed;
          done = done && back[i].has_value();
        }
        return done;
      },
      Millis(12000));
  for (size_t i = 0; i < n; ++i) {
    EXPECT_TRUE(rows[i]->exchange->WaitUntilLoggedIn(sessions[i], milliseconds(2000)))
        << faults[i].name;
  }
  for (size_t i = 0; i < n; ++i) expected[i] += after[i].callers.size();
  Drain(all, expected);

  for (size_t i = 0; i < n; ++i) {
    SCOPED_TRACE(faults[i].name);
    ASSERT_TRUE(back[i].has_value()) << "never logged in again";
    EXPECT_LE(*back[i], faults[i].kind == Kind::kRestart ? kReloginByKeepAlive : kReloginAtOnce);
    std::printf("relogin: %s: %lld ms of timer time after the fault\n", faults[i].name,
                static_cast<long long>(back[i]->count()));
    std::vector<std::u16string> callers = before[i].callers;
    callers.insert(callers.end(), after[i].callers.begin(), after[i].callers.end());
    EXPECT_EQ(rows[i]->c.Events(), callers);  // the cut-off block raised nothing
    EXPECT_TRUE(rows[i]->c.connection.Errors().empty());
  }
  EXPECT_LT(peak.Growth(), kMemoryBound);
  peak.Report();
}

// A login that is never answered gives false after about a second and starts nothing, so the
// component never tries again by itself; the unaccepted connection is closed. The host's next
// initialisation works once the exchange answers.
TEST(Faults, ASilentExchangeFailsTheLoginAndNothingRetriesUntilTheHostDoes) {
  PeakWindow peak("silent exchange");
  Exchange exchange{kScripted};  // accepts, never answers
  Component c;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(c.InitialiseOn(exchange.Port()));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, milliseconds(500));
  EXPECT_LT(took, milliseconds(5000));
  EXPECT_EQ(c.driver(), nullptr);
  EXPECT_TRUE(exchange.WaitUntilDisconnected());

  // A keep-alive interval and more: there is no timer, so nothing reconnects or writes.
  const std::string sent = exchange.Received();
  PassTime(milliseconds(10500));
  EXPECT_EQ(exchange.Accepted(), 1);
  EXPECT_EQ(exchange.Received(), sent);

  // An exchange that answers: the host initialises again, which closes the silent connection
  // and logs in over a new one.
  Exchange answering{kScripted};
  answering.Send(kGreeting).AwaitReceived("\r\n\r\n").Send(kAccepted);
  EXPECT_TRUE(c.InitialiseOn(answering.Port()));
  EXPECT_TRUE(c.connection.Errors().empty());
  EXPECT_LT(peak.Growth(), kMemoryBound);
  std::printf("silent exchange: the login gave false after %lld ms\n",
              static_cast<long long>(duration_cast<milliseconds>(took).count()));
  peak.Report();
}
