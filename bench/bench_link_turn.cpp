// The session link's turn natively: lines from a loopback exchange through the socket, SessionLink
// and the session core's dial reader to the calls handed back (the I/O-thread driver raising
// ExternalEvent). The Windows driver's notices and deadline timer are measured under Wine.
//   BM_QuietTurn     one SessionLink turn on a logged-in session with nothing arrived: what
//                    the driver's own work costs on a wake that brings nothing.
//   BM_LinesToCalls/old_dial    a classic stream, one "Event: Dial" block to the watched
//                    extension for every nine other events (Asterisk 1.x headers);
//   BM_LinesToCalls/dial_begin  an Asterisk 20 stream, one DialBegin with its own Linkedid for
//                    every nine other events.
//                    Lines and calls per second from the exchange's first byte to the last
//                    call's ExternalEvent, and the driver thread's CPU time per line.
#include <benchmark/benchmark.h>

#include <string>
#include <thread>

#include "base/text.h"
#include "drivers/session_link.h"
#include "figures.h"
#include "platform/clock.h"
#include "platform/lookup.h"
#include "tools/fake_exchange/exchange.h"

namespace {

using dorvex::bench::HostedComponent;
using dorvex::fake::Exchange;
using std::chrono::milliseconds;

void BM_QuietTurn(benchmark::State& state) {
  Exchange exchange;
  dorvex::platform::NameLookup lookup;
  dorvex::SessionSettings settings;
  settings.host = u"127.0.0.1";
  settings.port = exchange.Port();
  settings.login = settings.secret = u"bench";
  settings.extension = u"102";
  dorvex::SessionLink link(settings, dorvex::ExchangeAddress{}, lookup,
                           &dorvex::platform::MonotonicNow);
  if (!link.LogIn()) {
    state.SkipWithError("login failed");
    return;
  }
  // The rest of the login's reply is read: the session is quiet afterwards.
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(milliseconds(1));
    while (link.Readable()) {
    }
  }
  for (auto _ : state) benchmark::DoNotOptimize(link.DeadlineReached());
  if (!link.TakeCalls().empty()) state.SkipWithError("a quiet session found a call");
}
BENCHMARK(BM_QuietTurn)->Unit(benchmark::kNanosecond);

// Nine events of an Asterisk 1.x exchange between two dials (10 lines each with the empty one).
std::string ClassicEvents(int call) {
  const std::string channel = "SIP/101-" + std::to_string(0x1000 + call);
  const std::string id = "1797800000." + std::to_string(call);
  std::string out;
  for (int i = 0; i < 9; ++i) {
    switch (i % 3) {
      case 0:
        out +=
            "Event: Newexten\r\nPrivilege: dialplan,all\r\nChannel: " + channel +
            "\r\nContext: from-internal\r\nExtension: 2002\r\nPriority: " + std::to_string(1 + i) +
            "\r\nApplication: Dial\r\nAppData: SIP/2002,30\r\n" + "Uniqueid: " + id + "\r\n\r\n";
        break;
      case 1:
        out += "Event: Newstate\r\nPrivilege: call,all\r\nChannel: " + channel +
               "\r\nState: Ringing\r\nCallerID: 101\r\nCallerIDName: Operator 101\r\n" +
               "Uniqueid: " + id + "\r\nCause: 0\r\nDescription: ringing\r\n\r\n";
        break;
      default:
        out += "Event: VarSet\r\nPrivilege: dialplan,all\r\nChannel: " + channel +
               "\r\nVariable: DIALSTATUS\r\nValue: ANSWER\r\nUniqueid: " + id +
               "\r\nContext: from-internal\r\nExtension: 2002\r\nPriority: 1\r\n\r\n";
        break;
    }
  }
  return out;
}

// "Event: Dial" as an Asterisk 1.x exchange sends it (6 lines with the empty one).
std::string ClassicDial(int call) {
  const std::string caller = std::to_string(100000 + call);
  return "Event: Dial\r\nPrivilege: call,all\r\nSource: SIP/" + caller +
         "-00000001\r\nDestination: SIP/102-00000002\r\nCallerID: " + caller + "\r\n\r\n";
}

// The channel fields every call event of Asterisk 20 carries.
std::string ChannelHeaders(int call) {
  const std::string id = "1797900000." + std::to_string(call);
  return "Channel: SIP/101-" + std::to_string(0x1000 + call) +
         "\r\nChannelState: 6\r\nChannelStateDesc: Up\r\nCallerIDNum: 101\r\n"
         "CallerIDName: Operator 101\r\nConnectedLineNum: <unknown>\r\n"
         "ConnectedLineName: <unknown>\r\nLanguage: en\r\nAccountCode: \r\n"
         "Context: from-internal\r\nExten: 2002\r\nPriority: 1\r\nUniqueid: " +
         id + "\r\nLinkedid: " + id + "\r\n";
}

// Nine events of an Asterisk 20 exchange between two dials (17 to 20 lines each).
std::string NewEvents(int call) {
  const std::string headers = ChannelHeaders(call);
  std::string out;
  for (int i = 0; i < 9; ++i) {
    switch (i % 3) {
      case 0:
        out += "Event: Newexten\r\nPrivilege: dialplan,all\r\n" + headers +
               "Extension: 2002\r\nApplication: Dial\r\nAppData: SIP/2002,30\r\n\r\n";
        break;
      case 1:
        out += "Event: VarSet\r\nPrivilege: dialplan,all\r\n" + headers +
               "Variable: DIALSTATUS\r\nValue: ANSWER\r\n\r\n";
        break;
      default:
        out += "Event: Newstate\r\nPrivilege: call,all\r\n" + headers + "\r\n";
        break;
    }
  }
  return out;
}

// A DialBegin as Asterisk 20 sends it, each call with its own Linkedid (31 lines).
std::string NewDial(int call) {
  const std::string caller = std::to_string(100000 + call % 900000);
  const std::string id = "1797900000." + std::to_string(call);
  return "Event: DialBegin\r\nPrivilege: call,all\r\nChannel: SIP/" + caller +
         "-00000001\r\nChannelState: 4\r\nChannelStateDesc: Ring\r\nCallerIDNum: " + caller +
         "\r\nCallerIDName: <unknown>\r\nConnectedLineNum: <unknown>\r\n"
         "ConnectedLineName: <unknown>\r\nLanguage: en\r\nAccountCode: \r\n"
         "Context: from-internal\r\nExten: 102\r\nPriority: 1\r\nUniqueid: " +
         id + "\r\nLinkedid: " + id +
         "\r\nDestChannel: SIP/102-00000002\r\nDestChannelState: 0\r\n"
         "DestChannelStateDesc: Down\r\nDestCallerIDNum: 102\r\nDestCallerIDName: <unknown>\r\n"
         "DestConnectedLineNum: " +
         caller +
         "\r\nDestConnectedLineName: <unknown>\r\nDestLanguage: en\r\nDestAccountCode: \r\n"
         "DestContext: from-internal\r\nDestExten: 102\r\nDestPriority: 1\r\nDestUniqueid: " +
         id + "1\r\nDestLinkedid: " + id + "\r\nDialString: 102\r\n\r\n";
}

void BM_LinesToCalls(benchmark::State& state, bool classic, int groups) {
  Exchange exchange;
  HostedComponent component;
  if (!dorvex::bench::LogInAndSettle(state, component, exchange.Port())) return;
  double seconds = 0;
  size_t lines = 0, calls = 0, cpu_lines = 0;
  std::chrono::nanoseconds cpu{0};
  static int call = 0;  // Linkedids are remembered: every call is a new one
  for (auto _ : state) {
    std::string stream;
    for (int g = 0; g < groups; ++g, ++call) {
      stream += classic ? ClassicEvents(call) + ClassicDial(call) : NewEvents(call) + NewDial(call);
    }
    const size_t n = component.EventCount();
    const std::chrono::nanoseconds cpu_before =
        n > 0 ? component.EventAt(n - 1).thread_cpu : std::chrono::nanoseconds(0);
    const Exchange::Sent sent = exchange.Write(std::move(stream));
    const size_t want = n + static_cast<size_t>(groups);
    if (!dorvex::bench::AwaitEvents(component, want, milliseconds(60000)) ||
        component.EventCount() != want) {
      state.SkipWithError("the stream did not give one call per dial block");
      return;
    }
    const HostedComponent::Event last = component.EventAt(want - 1);
    if (last.data != dorvex::WidenAscii(std::to_string(100000 + (call - 1) % 900000))) {
      state.SkipWithError("the last call is not the stream's last");
      return;
    }
    const double took = std::chrono::duration<double>(last.at - sent.writing).count();
    state.SetIterationTime(took);
    seconds += took;
    lines += sent.lines;
    calls += static_cast<size_t>(groups);
    if (n > 0) {  // the first stream's CPU has the thread's start and the login in it
      cpu += last.thread_cpu - cpu_before;
      cpu_lines += sent.lines;
    }
  }
  state.counters["lines/s"] = static_cast<double>(lines) / seconds;
  state.counters["calls/s"] = static_cast<double>(calls) / seconds;
  state.counters["lines_per_pass"] = static_cast<double>(lines) / state.iterations();
  if (cpu_lines > 0) {
    state.counters["cpu_ns_per_line"] =
        static_cast<double>(cpu.count()) / static_cast<double>(cpu_lines);
  }
}
// About a million lines a pass.
BENCHMARK_CAPTURE(BM_LinesToCalls, old_dial, true, 10000)
    ->Iterations(6)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LinesToCalls, dial_begin, false, 5000)
    ->Iterations(6)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return dorvex::bench::RunBenchmarks(argc, argv); }
