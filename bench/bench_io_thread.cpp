// The Linux driver, the component's own I/O thread, against a loopback exchange that answers as
// Asterisk does:
//   BM_IdleWakeups      30 s of an idle session (a keep-alive every 10 s): the thread's
//                       returns from its idle wait (counted by the test seams) and, to say what
//                       those cost, its voluntary context switches over the same window.
//   BM_DialToEvent      from the exchange's write of a DialBegin to ExternalEvent on the
//                       thread, at random gaps so that each block finds the thread asleep;
//                       p50, p95, p99, max in ms, and the thread's CPU time per line.
//   BM_LinesThroughSocket/plain|tls|plain_tracking  a stream of call-progress events (no dial
//                       among them) followed by one DialBegin: lines per second from the first
//                       byte written to the event; plain, over TLS through a front in this
//                       process, and plain with the call journal on; /calls|calls_tracking the
//                       same with a stream of whole missed calls to another phone, events the
//                       journal reads, off and on.
//   BM_TakeRecords/host|driver  10 000 journal records waiting (5 000 missed calls to the
//                       watched phone), taken by the host's TakeCallRecords (method 3), or
//                       only by the driver's TakeRecords: what holds the I/O thread's lock.
//   BM_CreateInitialiseDestroy  the host's whole cycle: GetClassObject, SetMemManager, Init,
//                       method 0, DestroyObject (the thread started and joined); p50, p95,
//                       p99, max.
#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "figures.h"
#include "support/test_seams.h"
#include "tls_front.h"
#include "tools/fake_exchange/exchange.h"

namespace {

using dorvex::bench::Clock;
using dorvex::bench::HostedComponent;
using dorvex::bench::Ms;
using dorvex::fake::Exchange;
using std::chrono::milliseconds;

// "Action: login" requests the exchange has received: first logins and keep-alives.
size_t LoginRequests(const Exchange& exchange) {
  const std::string in = exchange.Received();
  size_t n = 0;
  for (size_t at = in.find("Action: login"); at != std::string::npos;
       at = in.find("Action: login", at + 1))
    ++n;
  return n;
}

dorvex::fake::ExchangeOptions NewStyle() {
  dorvex::fake::ExchangeOptions o;
  o.dial_style = dorvex::fake::DialStyle::kNew;
  return o;
}

void BM_IdleWakeups(benchmark::State& state) {
  Exchange exchange({.protocol = NewStyle()});
  const auto before = dorvex::bench::Threads();
  HostedComponent component;
  if (!dorvex::bench::LogIn(component, u"127.0.0.1", exchange.Port())) {
    state.SkipWithError("login failed");
    return;
  }
  const pid_t thread = dorvex::bench::NewThread(before, dorvex::bench::Threads());
  if (!component.Driver() || thread == 0) {
    state.SkipWithError("no I/O thread to watch");
    return;
  }
  std::this_thread::sleep_for(milliseconds(100));  // the login's own arrivals are over
  for (auto _ : state) {
    const uint64_t wakeups = dorvex::test::IoThreadWaits();
    const long switches = dorvex::bench::VoluntarySwitches(thread);
    const size_t requests = LoginRequests(exchange);
    std::this_thread::sleep_for(std::chrono::seconds(30));
    state.counters["wakeups"] = static_cast<double>(dorvex::test::IoThreadWaits() - wakeups);
    state.counters["voluntary_switches"] =
        static_cast<double>(dorvex::bench::VoluntarySwitches(thread) - switches);
    state.counters["keep_alives"] = static_cast<double>(LoginRequests(exchange) - requests);
  }
  if (component.EventCount() != 0) state.SkipWithError("an idle session raised an event");
}
BENCHMARK(BM_IdleWakeups)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

void BM_DialToEvent(benchmark::State& state) {
  Exchange exchange({.protocol = NewStyle()});
  HostedComponent component;
  if (!dorvex::bench::LogInAndSettle(state, component, exchange.Port())) return;
  std::mt19937 random(11);
  std::uniform_int_distribution<int> gap_us(200, 2000);
  std::vector<double> ms;
  std::chrono::nanoseconds cpu{0};
  size_t lines = 0;
  for (auto _ : state) {
    std::this_thread::sleep_for(std::chrono::microseconds(gap_us(random)));
    const size_t n = component.EventCount();
    const Exchange::Sent sent = exchange.Ring(std::to_string(100000 + static_cast<int>(n)), "102");
    if (!dorvex::bench::AwaitEvents(component, n + 1, milliseconds(2000))) {
      state.SkipWithError("a dial block raised no event");
      return;
    }
    const HostedComponent::Event e = component.EventAt(n);
    const auto took = e.at - sent.writing;
    state.SetIterationTime(std::chrono::duration<double>(took).count());
    ms.push_back(Ms(took));
    if (n > 0) {  // the first event's CPU includes the thread's start and the login's lines
      cpu += e.thread_cpu - component.EventAt(n - 1).thread_cpu;
      lines += sent.lines;
    }
  }
  dorvex::bench::ReportSpread(state, ms);
  if (lines > 0) {
    state.counters["cpu_us_per_line"] =
        std::chrono::duration<double, std::micro>(cpu).count() / static_cast<double>(lines);
    state.counters["cpu_us_per_block"] =
        std::chrono::duration<double, std::micro>(cpu).count() / static_cast<double>(ms.size() - 1);
  }
}
BENCHMARK(BM_DialToEvent)->Iterations(2000)->UseManualTime()->Unit(benchmark::kMillisecond);

// One call's dialplan progress as Asterisk reports it: 20 lines with the empty one.
std::string Newexten(int priority) {
  return "Event: Newexten\r\nPrivilege: dialplan,all\r\nChannel: SIP/101-0000002a\r\n"
         "ChannelState: 6\r\nChannelStateDesc: Up\r\nCallerIDNum: 101\r\n"
         "CallerIDName: Operator 101\r\nConnectedLineNum: <unknown>\r\n"
         "ConnectedLineName: <unknown>\r\nLanguage: en\r\nAccountCode: \r\n"
         "Context: from-internal\r\nExten: 2002\r\nPriority: " +
         std::to_string(priority) +
         "\r\nUniqueid: 1797896180.42\r\nLinkedid: 1797896180.42\r\nExtension: 2002\r\n"
         "Application: Dial\r\nAppData: SIP/2002,30\r\n\r\n";
}

// `dest_uniqueid`: with the dialled leg's Uniqueid, as Asterisk sends it, which the journal
// needs to follow the call.
std::string DialBegin(int call, bool dest_uniqueid = false) {
  const std::string id = "1797900000." + std::to_string(call);
  return "Event: DialBegin\r\nPrivilege: call,all\r\nChannel: SIP/100-00000001\r\n"
         "CallerIDNum: " +
         std::to_string(100000 + call) + "\r\nUniqueid: " + id + "\r\nLinkedid: " + id +
         "\r\nDestChannel: SIP/102-00000002\r\n" +
         (dest_uniqueid ? "DestUniqueid: " + id + "1\r\n" : std::string()) + "DestLinkedid: " + id +
         "\r\n\r\n";
}

// One channel's part of an event, as Asterisk 22 writes it.
std::string ChannelHeaders(const std::string& channel, const std::string& state,
                           const std::string& number, const std::string& uniqueid,
                           const std::string& linkedid) {
  const char* number_of_state = state == "Up"        ? "6"
                                : state == "Ringing" ? "5"
                                : state == "Ring"    ? "4"
                                                     : "0";  // Down
  return "Channel: " + channel + "\r\nChannelState: " + number_of_state +
         "\r\nChannelStateDesc: " + state + "\r\nCallerIDNum: " + number +
         "\r\nCallerIDName: " + number +
         "\r\nConnectedLineNum: <unknown>\r\nConnectedLineName: <unknown>\r\nLanguage: en\r\n"
         "AccountCode: \r\nContext: live\r\nExten: 103\r\nPriority: 1\r\nUniqueid: " +
         uniqueid + "\r\nLinkedid: " + linkedid + "\r\n";
}

// A whole missed call from 101 to 103 in the call-class events the journal reads (about 110
// lines): the two channels, the dial, its end and the two hang-ups.
std::string MissedCall(int call) {
  char suffix[32];
  std::snprintf(suffix, sizeof suffix, "%08x", 2 * call);
  const std::string a = "PJSIP/101-" + std::string(suffix);
  std::snprintf(suffix, sizeof suffix, "%08x", 2 * call + 1);
  const std::string b = "PJSIP/103-" + std::string(suffix);
  const std::string id = "1797800000." + std::to_string(2 * call);
  const std::string id_b = "1797800000." + std::to_string(2 * call + 1);
  const std::string head = "Privilege: call,all\r\n";
  return "Event: Newchannel\r\n" + head + ChannelHeaders(a, "Ring", "101", id, id) + "\r\n" +
         "Event: Newchannel\r\n" + head + ChannelHeaders(b, "Down", "103", id_b, id) + "\r\n" +
         "Event: DialBegin\r\n" + head + ChannelHeaders(a, "Ring", "101", id, id) +
         "DestChannel: " + b +
         "\r\nDestChannelStateDesc: Down\r\nDestCallerIDNum: 103\r\n"
         "DestUniqueid: " +
         id_b + "\r\nDestLinkedid: " + id + "\r\nDialString: 103\r\n\r\n" + "Event: DialEnd\r\n" +
         head + ChannelHeaders(a, "Ring", "101", id, id) + "DestChannel: " + b +
         "\r\nDestChannelStateDesc: Ringing\r\nDestCallerIDNum: 103\r\n"
         "DestUniqueid: " +
         id_b + "\r\nDestLinkedid: " + id + "\r\nDialStatus: CANCEL\r\n\r\n" + "Event: Hangup\r\n" +
         head + ChannelHeaders(b, "Ringing", "103", id_b, id) +
         "Cause: 127\r\nCause-txt: Interworking, unspecified\r\n\r\n" + "Event: Hangup\r\n" + head +
         ChannelHeaders(a, "Ring", "101", id, id) +
         "Cause: 127\r\nCause-txt: Interworking, unspecified\r\n\r\n";
}

// `tracking`: the call journal on, so every line also goes through the block reader and the
// tracker; each stream's call then also leaves a record and its nudge. `calls`: the stream is
// whole calls to another phone, events the tracker reads and follows, instead of dialplan
// progress it passes over.
void BM_LinesThroughSocket(benchmark::State& state, bool tls, bool tracking = false,
                           bool calls = false) {
  constexpr int kBlocks = 50000;  // a million lines
  Exchange exchange({.protocol = NewStyle()});
  std::unique_ptr<dorvex::bench::TlsFront> front;
  if (tls) front = std::make_unique<dorvex::bench::TlsFront>(exchange.Port());
  HostedComponent component;
  if (tracking && !component.TrackCalls(true).IsTrue()) {
    state.SkipWithError("TrackCalls failed");
    return;
  }
  if (!dorvex::bench::LogIn(component, front ? front->Host() : u"127.0.0.1",
                            front ? front->Port() : exchange.Port())) {
    state.SkipWithError("login failed");
    return;
  }
  std::string stream;
  if (calls) {
    for (int i = 0; i < kBlocks / 6; ++i) stream += MissedCall(i);
  } else {
    for (int i = 0; i < kBlocks; ++i) stream += Newexten(1 + i % 9);
  }
  double seconds = 0;
  size_t lines = 0, cpu_lines = 0;
  std::chrono::nanoseconds cpu{0};
  int call = 0;
  for (auto _ : state) {
    const size_t n = component.EventCount();
    const std::chrono::nanoseconds cpu_before =
        n > 0 ? component.EventAt(n - 1).thread_cpu : std::chrono::nanoseconds(0);
    const Exchange::Sent sent = exchange.Write(stream + DialBegin(call++, tracking));
    if (!dorvex::bench::AwaitEvents(component, n + 1, milliseconds(30000))) {
      state.SkipWithError("the stream's dial block raised no event");
      return;
    }
    const HostedComponent::Event e = component.EventAt(n);
    // The nudge follows the call's event; the next stream must not count it as its own.
    if (tracking && (!dorvex::bench::AwaitEvents(component, n + 2, milliseconds(30000)) ||
                     component.TakeCallRecords().text.size() <= 2)) {
      state.SkipWithError("the stream's call left no record");
      return;
    }
    const double took = std::chrono::duration<double>(e.at - sent.writing).count();
    state.SetIterationTime(took);
    seconds += took;
    lines += sent.lines;
    if (n > 0) {  // the first stream's CPU has the login's lines in it
      cpu += e.thread_cpu - cpu_before;
      cpu_lines += sent.lines;
    }
  }
  state.counters["lines/s"] = static_cast<double>(lines) / seconds;
  if (cpu_lines > 0) {
    state.counters["cpu_ns_per_line"] =
        static_cast<double>(cpu.count()) / static_cast<double>(cpu_lines);
  }
}
BENCHMARK_CAPTURE(BM_LinesThroughSocket, plain, false)
    ->Iterations(6)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LinesThroughSocket, tls, true)
    ->Iterations(6)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LinesThroughSocket, plain_tracking, false, true)
    ->Iterations(6)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LinesThroughSocket, calls, false, false, true)
    ->Iterations(6)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LinesThroughSocket, calls_tracking, false, true, true)
    ->Iterations(6)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_TakeRecords(benchmark::State& state, bool by_host) {
  constexpr int kCalls = 5000;  // a ringing and an ended record each: the cap, no overflow
  const std::u16string full = dorvex::WidenAscii(std::to_string(2 * kCalls));
  Exchange exchange({.protocol = NewStyle()});
  HostedComponent component;
  if (!component.TrackCalls(true).IsTrue() ||
      !dorvex::bench::LogIn(component, u"127.0.0.1", exchange.Port(), u"103")) {
    state.SkipWithError("login failed");
    return;
  }
  std::string stream;
  for (int i = 0; i < kCalls; ++i) stream += MissedCall(i);
  size_t length = 0;
  for (auto _ : state) {
    const size_t n = component.EventCount();
    exchange.Write(stream);
    // The last nudge of the stream says that all its records wait.
    const auto end = Clock::now() + milliseconds(60000);
    size_t seen = n;
    bool all = false;
    while (!all && Clock::now() < end) {
      dorvex::bench::AwaitEvents(component, seen + 1, milliseconds(100));
      for (const size_t now = component.EventCount(); seen < now; ++seen)
        all = all || component.EventAt(seen).data == full;
    }
    if (!all) {
      state.SkipWithError("the records did not all arrive");
      return;
    }
    const auto start = Clock::now();
    if (by_host) {
      length = component.TakeCallRecords().text.size();
      state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    } else {
      // Timed up to the hand-over: what the records cost afterwards is the host's thread's.
      auto taken = component.Driver()->TakeRecords();
      state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
      benchmark::DoNotOptimize(taken);
    }
    if (!by_host) component.TakeCallRecords();  // the next stream starts with none waiting
  }
  if (by_host) state.counters["characters"] = static_cast<double>(length);
}
BENCHMARK_CAPTURE(BM_TakeRecords, host, true)
    ->Iterations(10)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_TakeRecords, driver, false)
    ->Iterations(10)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

void BM_CreateInitialiseDestroy(benchmark::State& state) {
  Exchange exchange({.protocol = NewStyle()});
  std::vector<double> ms;
  int refused = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    {
      HostedComponent component;
      if (!dorvex::bench::LogIn(component, u"127.0.0.1", exchange.Port())) ++refused;
    }
    const auto took = Clock::now() - start;
    state.SetIterationTime(std::chrono::duration<double>(took).count());
    ms.push_back(Ms(took));
  }
  state.counters["refused"] = refused;
  dorvex::bench::ReportSpread(state, ms);
}
BENCHMARK(BM_CreateInitialiseDestroy)
    ->Iterations(2000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return dorvex::bench::RunBenchmarks(argc, argv); }
