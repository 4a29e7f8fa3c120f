// The call tracker's cost per call: the parsed blocks of one real call in, its records out as
// JSON. The blocks are the ones the core already reads (every block of the session, the bridge
// and caller-id events the tracker skips included); both phones are watched, so an answered
// call makes six records; with one watched, three. The *_read_blocks figures feed only the
// blocks of the events the tracker reads, as the core passes them. A last figure adds cutting
// the lines into blocks; CallFromLines the call's own lines through the block reader as well,
// CallFromBlocks the blocks that reader hands on, CallThroughCore the same lines through the dial
// reader with and without the journal. The last three queue each record's JSON as the core does.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "fixtures/recordings.h"
#include "telephony/CallTracker.h"
#include "telephony/DialReader.h"
#include "telephony/LineBuffer.h"
#include "telephony/ManagerBlock.h"
#include "telephony/ManagerReader.h"
#include "telephony/Pattern.h"
#include "telephony/RecordQueue.h"

namespace {

using dorvex::BlockReader;
using dorvex::CallRecord;
using dorvex::CallTracker;
using dorvex::LineBuffer;
using dorvex::ManagerBlock;
using dorvex::Millis;

std::vector<ManagerBlock> Blocks(std::string_view session) {
  const auto& recording = dorvex::testing::FindRecording(session);
  LineBuffer lines;
  BlockReader reader;
  lines.Append(recording.received.data(), recording.received.size());
  std::vector<ManagerBlock> blocks;
  std::string_view line;
  while (lines.TakeLineView(line) == LineBuffer::Take::kLine)
    if (const ManagerBlock* block = reader.Feed(line)) blocks.push_back(*block);
  return blocks;
}

bool BothPhones(std::string_view extension) { return extension == "101" || extension == "102"; }
// A workstation's component watches its own phone: the callee's here.
bool OnePhone(std::string_view extension) { return extension == "102"; }

// Blocks in, records out, per call. The recorded call's ids repeat each time, which the tracker
// allows: the call is gone once its channels hung up.
// Only the blocks of events the tracker reads, and the answers: what the core passes on when it
// skips the other events at their first line.
std::vector<ManagerBlock> ReadBlocks(std::string_view session) {
  std::vector<ManagerBlock> read;
  for (ManagerBlock& block : Blocks(session)) {
    const std::string_view event = block.Find("Event");
    bool wanted = !block.Has("Event");
    for (const dorvex::EventRead& read : CallTracker::kEventsRead)
      wanted = wanted || event == read.name;
    if (wanted) read.push_back(std::move(block));
  }
  return read;
}

void TrackerPerCall(benchmark::State& state, const char* session, bool both, bool read_only) {
  const std::vector<ManagerBlock> blocks = read_only ? ReadBlocks(session) : Blocks(session);
  CallTracker tracker(both ? BothPhones : OnePhone);
  std::string json;
  size_t records = 0;
  int64_t now = 0;
  for (auto _ : state) {
    for (const ManagerBlock& block : blocks) {
      ++now;
      tracker.Feed(block, Millis(now), now);
    }
    for (const CallRecord& record : tracker.TakeRecords()) {
      json.clear();
      record.AppendJson(json);
      benchmark::DoNotOptimize(json.data());
      ++records;
    }
  }
  if (tracker.OpenCalls() != 0) state.SkipWithError("a call was left open");
  state.counters["blocks"] = static_cast<double>(blocks.size());
  state.counters["records"] =
      benchmark::Counter(static_cast<double>(records), benchmark::Counter::kAvgIterations);
}
constexpr const char* kAnswered22 = "asterisk22/calls/answered-callee-hangs-up";
BENCHMARK_CAPTURE(TrackerPerCall, answered_22_one_phone, kAnswered22, false, false);
BENCHMARK_CAPTURE(TrackerPerCall, answered_22_one_phone_read_blocks, kAnswered22, false, true);
BENCHMARK_CAPTURE(TrackerPerCall, answered_22, kAnswered22, true, false);
BENCHMARK_CAPTURE(TrackerPerCall, answered_22_read_blocks, kAnswered22, true, true);
BENCHMARK_CAPTURE(TrackerPerCall, answered_20, "asterisk20/calls/answered-callee-hangs-up", true,
                  false);
BENCHMARK_CAPTURE(TrackerPerCall, queue_answered_22, "asterisk22/calls/queue-answered", true,
                  false);
BENCHMARK_CAPTURE(TrackerPerCall, originate_22, "asterisk22/calls/originate-to-number", true,
                  false);

// A call's own lines: the blocks of events the tracker reads (the login's and the answers' left
// out), one line each, an empty line after each block. The lines are views into one text, as
// the core's line buffer hands them on.
struct CallText {
  std::string text;
  std::vector<std::string_view> lines;
};
CallText CallLines(const char* session) {
  CallText call;
  std::vector<size_t> ends;
  for (const ManagerBlock& block : ReadBlocks(session)) {
    if (!block.Has("Event")) continue;
    for (const ManagerBlock::Header& h : block.Headers()) {
      call.text.append(h.name).append(": ").append(h.value);
      ends.push_back(call.text.size());
      call.text.append("\r\n");
    }
    ends.push_back(call.text.size());
    call.text.append("\r\n");
  }
  size_t begin = 0;
  for (size_t end : ends) {
    call.lines.emplace_back(call.text.data() + begin, end - begin);
    begin = end + 2;
  }
  return call;
}

// The block reader alone over a call's lines, as the core's keeps them: what cutting the lines
// costs before the tracker sees a block.
void BlockReaderPerCall(benchmark::State& state, const char* session) {
  const CallText call = CallLines(session);
  BlockReader reader(BlockReader::Keep::kTrackedOnly, CallTracker::kEventsRead);  // the core's
  size_t blocks = 0;
  for (auto _ : state) {
    for (std::string_view line : call.lines)
      if (const ManagerBlock* block = reader.Feed(line)) {
        benchmark::DoNotOptimize(block->Tracked(dorvex::tracked_header::kUniqueid).data());
        ++blocks;
      }
  }
  state.counters["lines"] = static_cast<double>(call.lines.size());
  state.counters["blocks"] =
      benchmark::Counter(static_cast<double>(blocks), benchmark::Counter::kAvgIterations);
}
BENCHMARK_CAPTURE(BlockReaderPerCall, answered_22, kAnswered22);

// The journal's part of the core's work on a line, as SessionCore does it: the block reader
// (the core's reading), the tracker (the wall clock read once for a block that makes a record),
// and each record's JSON queued for the host. The host takes the queue now and then.
struct CoreJournal {
  // The watched phones as the core tells them: its configured pattern searched in each.
  explicit CoreJournal(bool both)
      : watched(both ? u"^10[12]$" : u"102"),
        tracker([this](std::string_view extension) { return watched.Matches(extension); }) {}
  static int64_t Utc() {
    return std::chrono::duration_cast<Millis>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
  // Inline in the line loop, as the core's is.
  [[gnu::always_inline]] void Feed(std::string_view line, Millis now) {
    if (const ManagerBlock* block = reader.Feed(line)) FeedBlock(*block, now);
  }
  void FeedBlock(const ManagerBlock& block, Millis now) {
    tracker.FeedWithUtcClock(block, now, &Utc);
    if (!tracker.HasRecords()) return;
    for (const CallRecord& record : tracker.Records()) waiting.Push(record.ToJson());
    records += tracker.Records().size();
    tracker.ClearRecords();
  }
  void HostTakes() {
    if (waiting.Records() >= 256) benchmark::DoNotOptimize(waiting.Take());
  }
  BlockReader reader{BlockReader::Keep::kTrackedOnly, CallTracker::kEventsRead};
  dorvex::Pattern watched;
  CallTracker tracker;
  dorvex::RecordQueue waiting;
  size_t records = 0;
};

// One call from its lines, as the core hands them on, through the journal's part alone (the
// lines themselves the socket's reader finds with tracking off too). The lines are the call's
// own, the login's and the answers' left out.
void CallFromLines(benchmark::State& state, const char* session, bool both) {
  const CallText call = CallLines(session);
  CoreJournal journal(both);
  int64_t now = 0;
  for (auto _ : state) {
    for (std::string_view line : call.lines) journal.Feed(line, Millis(++now));
    journal.HostTakes();
  }
  if (journal.tracker.OpenCalls() != 0) state.SkipWithError("a call was left open");
  state.counters["lines"] = static_cast<double>(call.lines.size());
  state.counters["records"] =
      benchmark::Counter(static_cast<double>(journal.records), benchmark::Counter::kAvgIterations);
}
BENCHMARK_CAPTURE(CallFromLines, answered_22_one_phone, kAnswered22, false);
BENCHMARK_CAPTURE(CallFromLines, answered_22, kAnswered22, true);

// The same from the blocks the core's reader hands on for those lines: what the journal costs
// once the lines are cut into blocks.
void CallFromBlocks(benchmark::State& state, const char* session, bool both) {
  const CallText call = CallLines(session);
  std::vector<ManagerBlock> blocks;
  BlockReader reader(BlockReader::Keep::kTrackedOnly, CallTracker::kEventsRead);
  for (std::string_view line : call.lines)
    if (const ManagerBlock* block = reader.Feed(line)) blocks.push_back(*block);
  CoreJournal journal(both);
  int64_t now = 0;
  for (auto _ : state) {
    for (const ManagerBlock& block : blocks) journal.FeedBlock(block, Millis(++now));
    journal.HostTakes();
  }
  if (journal.tracker.OpenCalls() != 0) state.SkipWithError("a call was left open");
  state.counters["blocks"] = static_cast<double>(blocks.size());
  state.counters["records"] =
      benchmark::Counter(static_cast<double>(journal.records), benchmark::Counter::kAvgIterations);
}
BENCHMARK_CAPTURE(CallFromBlocks, answered_22_one_phone, kAnswered22, false);
BENCHMARK_CAPTURE(CallFromBlocks, answered_22, kAnswered22, true);

// What the core does with a call's lines: the dial reader alone (tracking off), and the one
// reading of dial calls and blocks with the journal. The journal's cost per call is the
// difference; CallFromLines is the journal's part alone, read as if the dial reader read apart.
void CallThroughCore(benchmark::State& state, const char* session, bool with_journal) {
  const CallText call = CallLines(session);
  dorvex::ManagerReader reader(CallTracker::kEventsRead);
  reader.ReadBlocks(with_journal);
  std::vector<dorvex::DialCall> found;
  CoreJournal journal(false);
  size_t calls = 0, steps = 0;
  int64_t now = 0;
  for (auto _ : state) {
    for (std::string_view line : call.lines) {
      found.clear();
      const dorvex::ManagerReader::Step step = reader.Feed(line, found);
      steps += step.counts;
      calls += found.size();
      if (step.block) journal.FeedBlock(*step.block, Millis(++now));
    }
    journal.HostTakes();
  }
  if (journal.tracker.OpenCalls() != 0) state.SkipWithError("a call was left open");
  if (calls != static_cast<size_t>(state.iterations()))
    state.SkipWithError("not one dial call per call");
  benchmark::DoNotOptimize(steps);
  state.counters["lines"] = static_cast<double>(call.lines.size());
  state.counters["dials"] =
      benchmark::Counter(static_cast<double>(calls), benchmark::Counter::kAvgIterations);
}
BENCHMARK_CAPTURE(CallThroughCore, answered_22_one_phone_dial_reader, kAnswered22, false);
BENCHMARK_CAPTURE(CallThroughCore, answered_22_one_phone_with_journal, kAnswered22, true);

// The same with the lines cut into blocks first (the received bytes of the call's session).
void LinesToRecordsPerCall(benchmark::State& state, const char* session) {
  const auto& recording = dorvex::testing::FindRecording(session);
  CallTracker tracker(BothPhones);
  LineBuffer lines;
  BlockReader reader;
  std::string json;
  int64_t now = 0;
  for (auto _ : state) {
    lines.Append(recording.received.data(), recording.received.size());
    std::string_view line;
    while (lines.TakeLineView(line) == LineBuffer::Take::kLine)
      if (const ManagerBlock* block = reader.Feed(line)) {
        ++now;
        tracker.Feed(*block, Millis(now), now);
      }
    for (const CallRecord& record : tracker.TakeRecords()) {
      json.clear();
      record.AppendJson(json);
      benchmark::DoNotOptimize(json.data());
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(recording.received.size()));
}
BENCHMARK_CAPTURE(LinesToRecordsPerCall, answered_22, "asterisk22/calls/answered-callee-hangs-up");

}  // namespace

BENCHMARK_MAIN();
