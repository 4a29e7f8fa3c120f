// Throughput of the dial-block reader, with the watcher's pattern search on every call it
// yields, over streams shaped like a real exchange's: many call-progress events, few dials.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "telephony/DialReader.h"
#include "telephony/MatchesPattern.h"

namespace {

using Lines = std::vector<std::u16string>;

std::u16string Number(int n) {
  const std::string digits = std::to_string(n);
  return std::u16string(digits.begin(), digits.end());
}

void Append(Lines& out, std::initializer_list<const char16_t*> lines) {
  for (const char16_t* l : lines) out.emplace_back(l);
}

// The channel fields every call event of Asterisk 20 carries.
void ChannelHeaders(Lines& out, const std::u16string& n) {
  out.push_back(u"Channel: SIP/" + n + u"-00000000");
  Append(out, {u"ChannelState: 4", u"ChannelStateDesc: Ring"});
  out.push_back(u"CallerIDNum: " + n);
  out.push_back(u"CallerIDName: Operator " + n);
  Append(out, {u"ConnectedLineNum: <unknown>", u"ConnectedLineName: <unknown>", u"Language: en",
               u"AccountCode: ", u"Context: test", u"Exten: 2002", u"Priority: 1",
               u"Uniqueid: 1797896180.0", u"Linkedid: 1797896180.0"});
}

// One call's worth of other events, none of them a dial block (about 200 lines).
void CallProgress(Lines& out, const std::u16string& n) {
  Append(out, {u"Event: Newchannel", u"Privilege: call,all"});
  ChannelHeaders(out, n);
  out.emplace_back();
  for (const char16_t* var : {u"SIPURI", u"SIPDOMAIN", u"SIPCALLID", u"DIALSTATUS", u"RINGTIME",
                              u"ANSWEREDTIME", u"DIALEDTIME", u"BRIDGEPEER"}) {
    Append(out, {u"Event: VarSet", u"Privilege: dialplan,all"});
    ChannelHeaders(out, n);
    out.push_back(std::u16string(u"Variable: ") + var);
    out.push_back(u"Value: SIP/102-00000001");
    out.emplace_back();
  }
  Append(out, {u"Event: DialEnd", u"Privilege: call,all"});
  ChannelHeaders(out, n);
  Append(out,
         {u"DestChannel: SIP/102-00000001", u"DestCallerIDNum: 2002", u"DialStatus: ANSWER", u""});
  Append(out, {u"Event: DeviceStateChange", u"Privilege: call,all", u"Device: SIP/102",
               u"State: INUSE", u""});
}

// A DialBegin as Asterisk 20 sends it (31 lines with the empty one).
void DialBegin(Lines& out, const std::u16string& n) {
  Append(out, {u"Event: DialBegin", u"Privilege: call,all"});
  ChannelHeaders(out, n);
  Append(out,
         {u"DestChannel: SIP/102-00000001", u"DestChannelState: 0", u"DestChannelStateDesc: Down",
          u"DestCallerIDNum: 2002", u"DestCallerIDName: <unknown>", u"DestConnectedLineNum: 101",
          u"DestConnectedLineName: Operator 101", u"DestLanguage: en", u"DestAccountCode: ",
          u"DestContext: test", u"DestExten: 2002", u"DestPriority: 1",
          u"DestUniqueid: 1797896180.1", u"DestLinkedid: 1797896180.0", u"DialString: 102", u""});
}

// An "Event: Dial" block of an older exchange, both shapes, with its empty line.
void OldDial(Lines& out, const std::u16string& n, bool shapeA) {
  Append(out, {u"Event: Dial", u"Privilege: call,all", u"SubEvent: Begin"});
  if (shapeA) {
    out.push_back(u"Destination: SIP/102-00000002");
    out.push_back(u"CallerID: " + n);
  } else {
    out.push_back(u"Channel: SIP/" + n + u"-00000001");
    out.push_back(u"Destination: SIP/102-00000002");
  }
  Append(out, {u"CallerIDName: Operator", u"UniqueID: 1797896180.0", u""});
}

struct Totals {
  int64_t lines = 0;
  int64_t calls = 0;
  int64_t matched = 0;
};

// What the watcher does per line: feed the reader, search the configured number in each peer.
void Run(benchmark::State& state, const Lines& stream, int64_t blocksPerPass) {
  dorvex::DialReader reader;
  std::vector<dorvex::DialCall> calls;
  Totals t;
  for (auto _ : state) {
    for (const std::u16string& line : stream) {
      calls.clear();
      reader.Feed(line, calls);
      for (const dorvex::DialCall& call : calls) {
        ++t.calls;
        if (MatchesPattern(call.peer, u"102")) ++t.matched;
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
  for (int i = 0; i < 50; ++i) CallProgress(stream, u"1" + Number(i));
  Run(state, stream, 0);
}
BENCHMARK(BM_NonDialLines);

void BM_OldDialBlocks(benchmark::State& state) {
  Lines stream;
  for (int i = 0; i < 1000; ++i) OldDial(stream, u"1" + Number(i % 100), i % 2 == 0);
  Run(state, stream, 1000);
}
BENCHMARK(BM_OldDialBlocks);

void BM_DialBeginBlocks(benchmark::State& state) {
  Lines stream;
  for (int i = 0; i < 1000; ++i) DialBegin(stream, u"1" + Number(i % 100));
  Run(state, stream, 1000);
}
BENCHMARK(BM_DialBeginBlocks);

// A busy exchange: each call's DialBegin among its other events.
void BM_MixedCalls(benchmark::State& state) {
  Lines stream;
  for (int i = 0; i < 50; ++i) {
    const std::u16string n = u"1" + Number(i);
    CallProgress(stream, n);
    DialBegin(stream, n);
  }
  Run(state, stream, 50);
}
BENCHMARK(BM_MixedCalls);

void BM_MatchesPatternCached(benchmark::State& state) {
  const std::u16string peer = u"102";
  bool any = false;
  for (auto _ : state) any |= MatchesPattern(peer, u"102");
  benchmark::DoNotOptimize(any);
}
BENCHMARK(BM_MatchesPatternCached);

}  // namespace

BENCHMARK_MAIN();
