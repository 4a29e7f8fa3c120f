// Throughput of the dial-block reader, with the session's extension pattern searched on every call
// it yields, over streams shaped like a real exchange's: many call-progress events, few dials.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "base/text.h"
#include "telephony/DialReader.h"
#include "telephony/Pattern.h"

namespace {

using Lines = std::vector<std::string>;

std::string Number(int n) { return std::to_string(n); }

void Append(Lines& out, std::initializer_list<const char*> lines) {
  for (const char* l : lines) out.emplace_back(l);
}

// The channel fields every call event of Asterisk 20 carries.
void ChannelHeaders(Lines& out, const std::string& n) {
  out.push_back("Channel: SIP/" + n + "-00000000");
  Append(out, {"ChannelState: 4", "ChannelStateDesc: Ring"});
  out.push_back("CallerIDNum: " + n);
  out.push_back("CallerIDName: Operator " + n);
  Append(out, {"ConnectedLineNum: <unknown>", "ConnectedLineName: <unknown>", "Language: en",
               "AccountCode: ", "Context: test", "Exten: 2002", "Priority: 1",
               "Uniqueid: 1797896180.0", "Linkedid: 1797896180.0"});
}

// One call's worth of other events, none of them a dial block (about 200 lines).
void CallProgress(Lines& out, const std::string& n) {
  Append(out, {"Event: Newchannel", "Privilege: call,all"});
  ChannelHeaders(out, n);
  out.emplace_back();
  for (const char* var : {"SIPURI", "SIPDOMAIN", "SIPCALLID", "DIALSTATUS", "RINGTIME",
                          "ANSWEREDTIME", "DIALEDTIME", "BRIDGEPEER"}) {
    Append(out, {"Event: VarSet", "Privilege: dialplan,all"});
    ChannelHeaders(out, n);
    out.push_back(std::string("Variable: ") + var);
    out.push_back("Value: SIP/102-00000001");
    out.emplace_back();
  }
  Append(out, {"Event: DialEnd", "Privilege: call,all"});
  ChannelHeaders(out, n);
  Append(out, {"DestChannel: SIP/102-00000001", "DestCallerIDNum: 2002", "DialStatus: ANSWER", ""});
  Append(out, {"Event: DeviceStateChange", "Privilege: call,all", "Device: SIP/102", "State: INUSE",
               ""});
}

// A DialBegin as Asterisk 20 sends it (31 lines with the empty one).
void DialBegin(Lines& out, const std::string& n) {
  Append(out, {"Event: DialBegin", "Privilege: call,all"});
  ChannelHeaders(out, n);
  Append(out, {"DestChannel: SIP/102-00000001", "DestChannelState: 0", "DestChannelStateDesc: Down",
               "DestCallerIDNum: 2002", "DestCallerIDName: <unknown>", "DestConnectedLineNum: 101",
               "DestConnectedLineName: Operator 101", "DestLanguage: en",
               "DestAccountCode: ", "DestContext: test", "DestExten: 2002", "DestPriority: 1",
               "DestUniqueid: 1797896180.1", "DestLinkedid: 1797896180.0", "DialString: 102", ""});
}

// An "Event: Dial" block of an older exchange, both shapes, with its empty line.
void OldDial(Lines& out, const std::string& n, bool shapeA) {
  Append(out, {"Event: Dial", "Privilege: call,all", "SubEvent: Begin"});
  if (shapeA) {
    out.push_back("Destination: SIP/102-00000002");
    out.push_back("CallerID: " + n);
  } else {
    out.push_back("Channel: SIP/" + n + "-00000001");
    out.push_back("Destination: SIP/102-00000002");
  }
  Append(out, {"CallerIDName: Operator", "UniqueID: 1797896180.0", ""});
}

struct Totals {
  int64_t lines = 0;
  int64_t calls = 0;
  int64_t matched = 0;
};

// What the session core does per line: feed the reader, search the configured number in each
// peer (widened to the host's UTF-16, as the core does).
void Run(benchmark::State& state, const Lines& stream, int64_t blocksPerPass) {
  dorvex::DialReader reader;
  const dorvex::Pattern extension(u"102");  // compiled once, as the session does
  std::vector<dorvex::DialCall> calls;
  Totals t;
  for (auto _ : state) {
    for (const std::string& line : stream) {
      calls.clear();
      reader.Feed(line, calls);
      for (const dorvex::DialCall& call : calls) {
        ++t.calls;
        if (extension.Matches(call.peer)) ++t.matched;
      }
    }
    t.lines += static_cast<int64_t>(stream.size());
  }
  benchmark::DoNotOptimize(t);
  if (t.matched != t.calls || (blocksPerPass > 0 && t.calls == 0)) {
    state.SkipWithError("the stream did not give the calls it should");
  }
  state.counters["lines/s"] =
      benchmark::Counter(static_cast<double>(t.lines), benchmark::Counter::kIsRate);
  state.counters["blocks/s"] = benchmark::Counter(
      static_cast<double>(blocksPerPass) * static_cast<double>(state.iterations()),
      benchmark::Counter::kIsRate);
  state.counters["calls/s"] =
      benchmark::Counter(static_cast<double>(t.calls), benchmark::Counter::kIsRate);
}

void BM_NonDialLines(benchmark::State& state) {
  Lines stream;
  for (int i = 0; i < 50; ++i) CallProgress(stream, "1" + Number(i));
  Run(state, stream, 0);
}
BENCHMARK(BM_NonDialLines);

void BM_OldDialBlocks(benchmark::State& state) {
  Lines stream;
  for (int i = 0; i < 1000; ++i) OldDial(stream, "1" + Number(i % 100), i % 2 == 0);
  Run(state, stream, 1000);
}
BENCHMARK(BM_OldDialBlocks);

void BM_DialBeginBlocks(benchmark::State& state) {
  Lines stream;
  for (int i = 0; i < 1000; ++i) DialBegin(stream, "1" + Number(i % 100));
  Run(state, stream, 1000);
}
BENCHMARK(BM_DialBeginBlocks);

// A busy exchange: each call's DialBegin among its other events.
void BM_MixedCalls(benchmark::State& state) {
  Lines stream;
  for (int i = 0; i < 50; ++i) {
    const std::string n = "1" + Number(i);
    CallProgress(stream, n);
    DialBegin(stream, n);
  }
  Run(state, stream, 50);
}
BENCHMARK(BM_MixedCalls);

void BM_PatternMatches(benchmark::State& state) {
  const dorvex::Pattern extension(u"102");
  const std::string peer = "102";
  bool any = false;
  for (auto _ : state) any |= extension.Matches(peer);
  benchmark::DoNotOptimize(any);
}
BENCHMARK(BM_PatternMatches);

}  // namespace

BENCHMARK_MAIN();
