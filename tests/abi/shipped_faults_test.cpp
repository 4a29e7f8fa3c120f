// Faults on the manager line, seen through the shipped add-in as the host holds it. Several
// components run at once, each against its own exchange, so one keep-alive period covers every
// reconnect. For each: no error record reaches the host, every complete dial block that arrives
// is raised exactly once, and the component logs in again within 11 s of its exchange being
// back. On Windows this thread's message loop runs them all; on Linux each component's own
// thread drives it and the host pumps nothing.
#if defined(_WIN32)
#include <windows.h>
// psapi after windows.h
#include <psapi.h>
#else
#include <sys/resource.h>
#endif

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "abi/host_fixture.h"
#include "tools/fake_exchange/exchange.h"

namespace dorvex::abi_test {
namespace {

using fake::Exchange;
using fake::kStreaming;
using hk::Record;
using hk::Variant;
using std::chrono::milliseconds;

std::string DialBegin(const std::string& caller) {
  return "Event: DialBegin\r\nPrivilege: call,all\r\nChannel: PJSIP/" + caller +
         "-00000001\r\nCallerIDNum: " + caller + "\r\nDestChannel: PJSIP/102-00000002\r\n\r\n";
}
std::string OldDial(const std::string& caller) {
  return "Event: Dial\r\nPrivilege: call,all\r\nSource: SIP/" + caller +
         "-1\r\nDestination: SIP/102-2\r\nCallerID: " + caller + "\r\n\r\n";
}
std::string Noise() {
  return "Event: Newexten\r\nPrivilege: dialplan,all\r\nChannel: SIP/101-00000000\r\n"
         "Application: Dial\r\nAppData: SIP/102,10\r\n\r\n";
}

double PeakMiB() {
#if defined(_WIN32)
  PROCESS_MEMORY_COUNTERS pmc{};
  GetProcessMemoryInfo(GetCurrentProcess(), &pmc, sizeof pmc);
  return pmc.PeakWorkingSetSize / 1048576.0;
#else
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss / 1024.0;                       // KiB
#endif
}

// One component and its exchange.
struct Line {
  std::string fault;
  std::unique_ptr<Exchange> exchange;
  hk::Connection conn{};
  Record* record = nullptr;
  std::vector<std::string> expected;  // the callers it must raise, in order
  int sessions = 1;                   // logins the exchange must have seen in the end
  std::chrono::steady_clock::time_point back{};
};

class ShippedFaults : public HostTest {
 protected:
  ShippedFaults() : HostTest(DORVEX_SHIPPED_PATH) {}
  void TearDown() override {
    for (auto& l : lines_) {  // before the add-in is unloaded
      if (l->record) {
        EXPECT_EQ(0, module_.DestroyObject(&l->record));
      }
      hk::ConnectionDestroy(&l->conn);
    }
    lines_.clear();
    HostTest::TearDown();
  }

  Line& Start(const std::string& fault) {
    lines_.push_back(std::make_unique<Line>());
    Line& l = *lines_.back();
    l.fault = fault;
    l.exchange = std::make_unique<Exchange>(kStreaming);
    hk::ConnectionInit(&l.conn);
    EXPECT_EQ(1, module_.GetClassObject(u"TMyClass", &l.record));
    EXPECT_EQ(1, hk::SetMemManager(l.record, &mm_));
    EXPECT_EQ(1, hk::Init(l.record, &l.conn));
    EXPECT_TRUE(Login(l)) << fault;
    return l;
  }

  bool Login(Line& l) {
    const std::u16string port = hk::FromUtf8(std::to_string(l.exchange->Port()));
    const std::u16string texts[5] = {u"127.0.0.1", port, u"test", u"test", u"102"};
    Variant params[5], ret;
    for (int i = 0; i < 5; ++i) hk::VariantSetText(&params[i], texts[i].c_str());
    hk::VariantEmpty(&ret);
    EXPECT_EQ(1, hk::CallAsFunc(l.record, 0, &ret, params, 5));
    return hk::TypeOf(ret) == hk::kVtBool && ret.bVal == 1;
  }

  static std::vector<std::string> Callers(const Line& l) {
    std::vector<std::string> out;
    for (const auto& c : hk::ConnectionCallsOf(&l.conn, hk::CallKind::kExternalEvent)) {
      out.push_back(hk::ToUtf8(c.data));
    }
    return out;
  }

  // Runs the host's loop until every line has what it expects, or `seconds` pass.
  void PumpUntilDone(double seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    auto done = [&] {
      for (const auto& l : lines_) {
        if (Callers(*l).size() < l->expected.size() || l->exchange->LoggedIn() < l->sessions) {
          return false;
        }
      }
      return true;
    };
    while (!done() && std::chrono::steady_clock::now() < end) hk::PumpMessages(20, nullptr);
    hk::PumpMessages(300, nullptr);  // an extra event would show now
  }

  void Check() {
    for (const auto& l : lines_) {
      SCOPED_TRACE(l->fault);
      EXPECT_EQ(Callers(*l), l->expected);
      EXPECT_EQ(hk::ConnectionCount(&l->conn, hk::CallKind::kAddError), 0u);
      EXPECT_GE(l->exchange->LoggedIn(), l->sessions);
      ExpectHostRules(l->conn);
    }
  }

  std::vector<std::unique_ptr<Line>> lines_;
};

TEST_F(ShippedFaults, BadStreamsAndDroppedLinesNeverReachTheHost) {
  const double peak_before = PeakMiB();
  {
    Line& l = Start("1 MiB line without LF");
    l.exchange->Stream({std::string(1 << 20, 'x'), "\r\n" + DialBegin("201")});
    l.expected = {"201"};
  }
  {
    Line& l = Start("binary and non-ASCII bytes");
    std::string junk;
    for (int b = 0; b < 256; ++b) junk += static_cast<char>(b);
    l.exchange->Stream({junk + "\r\n\xD0\x9F\xFF\r\n" + OldDial("202")});
    l.expected = {"202"};
  }
  {
    Line& l = Start("100 000 events in one burst");
    std::string burst;
    for (int i = 0; i < 100000; ++i) {
      burst += i % 1000 == 999 ? DialBegin(std::to_string(1000 + i / 1000)) : Noise();
    }
    for (int k = 0; k < 100; ++k) l.expected.push_back(std::to_string(1000 + k));
    l.exchange->Stream({burst});
  }
  {
    Line& l = Start("a byte every 5 ms");
    const std::string block = OldDial("203");
    std::vector<std::string> drip;
    for (char c : block) drip.emplace_back(1, c);
    l.exchange->Stream(drip, std::chrono::microseconds(5000));
    l.expected = {"203"};
  }
  for (const char* fault : {"closed", "reset", "restarted on the same port"}) {
    Line& l = Start(fault);
    hk::PumpMessages(50, nullptr);
    const std::string f = fault;
    if (f == "restarted on the same port") {
      const uint16_t port = l.exchange->Port();
      l.exchange.reset();  // the process goes away, the port with it
      hk::PumpMessages(500, nullptr);
      l.exchange = std::make_unique<Exchange>(kStreaming, port);
      l.exchange->Stream({DialBegin("204")});  // for the session that logs in again
      l.sessions = 1;                          // a new exchange: its first login
    } else {
      l.exchange->EndSessions(f == "reset");
      l.exchange->Stream({DialBegin("204")});
      l.sessions = 2;
    }
    l.back = std::chrono::steady_clock::now();
    l.expected = {"204"};
  }
  PumpUntilDone(30);
  Check();
  for (const auto& l : lines_) {
    if (l->back.time_since_epoch().count() == 0) continue;
    EXPECT_TRUE(l->exchange->WaitUntilLoggedIn(l->sessions, milliseconds(0))) << l->fault;
  }
  const double peak = PeakMiB();
  std::printf("peak working set: %.1f MiB (%.1f MiB before the faults)\n", peak, peak_before);
#if !defined(__SANITIZE_ADDRESS__) && \
    !defined(__SANITIZE_THREAD__)  // their allocators hold freed blocks back
  EXPECT_LT(peak - peak_before, 128.0);
#endif
}

TEST_F(ShippedFaults, ReconnectsWithinElevenSecondsOfTheExchangeComingBack) {
  Line& l = Start("closed");
  l.exchange->EndSessions(false);
  const auto back = std::chrono::steady_clock::now();
  l.sessions = 2;
  PumpUntilDone(15);
  const auto took = std::chrono::steady_clock::now() - back;
  EXPECT_EQ(l.exchange->LoggedIn(), 2);
  EXPECT_LT(took, std::chrono::seconds(11) + milliseconds(400));  // the pump's own settling
}

TEST_F(ShippedFaults, ABusyHostLosesNoCallStreamedMeanwhile) {
  Line& l = Start("host busy 5 s while 2 000 lines a second arrive");
  std::vector<std::string> lines;
  int dials = 0;
  for (int i = 0; lines.size() < 10000; ++i) {
    const std::string block = i % 20 == 19 ? DialBegin(std::to_string(3000 + dials++)) : Noise();
    size_t from = 0;
    for (size_t at = block.find('\n'); at != std::string::npos; at = block.find('\n', from)) {
      lines.push_back(block.substr(from, at + 1 - from));
      from = at + 1;
    }
  }
  for (int k = 0; k < dials; ++k) l.expected.push_back(std::to_string(3000 + k));
  l.exchange->Stream(lines, std::chrono::microseconds(500));
#if defined(_WIN32)
  Sleep(5000);  // the host's thread does something else and dispatches nothing
#else
  std::this_thread::sleep_for(std::chrono::seconds(5));  // the host's thread is busy elsewhere
  // The component's thread raised the calls meanwhile.
  EXPECT_GT(hk::ConnectionCount(&l.conn, hk::CallKind::kExternalEvent), 0u);
#endif
  PumpUntilDone(20);
  Check();
  EXPECT_LT(l.exchange->LongestStall(), std::chrono::milliseconds(100));
}

}  // namespace
}  // namespace dorvex::abi_test
