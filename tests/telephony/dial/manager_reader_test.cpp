// The one reading against the two readers it stands for: the dial reader fed every line, and a
// block reader fed the lines while blocks are on (reset inside a block each time they come on).
// Whatever the lines and whenever blocks go on or off, the calls, the steps and the blocks
// handed back must be theirs.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "fixtures/recordings.h"
#include "telephony/CallTracker.h"
#include "telephony/LineBuffer.h"
#include "telephony/ManagerReader.h"

namespace dorvex {
namespace {

// One thing that happens to a reader: a line arrives, a line is dropped for its length, or the
// reading of blocks is switched on or off. The text is used by kLine alone and stays empty for the
// others.
struct Op {
  enum Kind { kLine, kTooLong, kOn, kOff } kind;
  std::string line;
};
using Ops = std::vector<Op>;

// What came of each op, as text: a mismatch shows where.
struct Outcome {
  // Only lines add entries. A switch or a dropped line adds none, and its effect shows in what
  // later lines give.
  std::vector<std::string> events;
  friend bool operator==(const Outcome&, const Outcome&) = default;
};

std::string BlockText(const ManagerBlock& block) {
  std::string text = "block of " + std::to_string(block.Lines()) + " lines, " +
                     std::to_string(block.Bytes()) + " bytes:";
  for (int name = 0; name < tracked_header::kCount; ++name) {
    const std::string_view value = block.Tracked(static_cast<tracked_header::Name>(name));
    // Tests the pointer and not the length: a view without data is left out, while an empty value
    // that has a pointer is printed as the name and "=", so the two cases stay distinct in the
    // comparison.
    if (value.data())
      text.append(" ")
          .append(ManagerBlock::TrackedText(static_cast<tracked_header::Name>(name)))
          .append("=")
          .append(value);
  }
  return text;
}

// Writes down what one line gave, with the op's index in front so that a mismatch can be found in
// the sequence. A counting line with neither call nor block leaves no entry; a line that does not
// count is noted, so a difference in steps shows up too.
void Note(Outcome& out, size_t at, const std::vector<DialCall>& calls, bool counts,
          const ManagerBlock* block) {
  for (const DialCall& call : calls)
    out.events.push_back(std::to_string(at) + ": call " + call.caller + " to " + call.peer + " (" +
                         call.linkedid + ")");
  if (!counts) out.events.push_back(std::to_string(at) + ": not a step");
  // Turned into text at once, because the outcome outlives the readers, which are local to Run.
  if (block) out.events.push_back(std::to_string(at) + ": " + BlockText(*block));
}

// The two readers, each fed as the core fed them before there was one reading.
struct TwoReaders {
  // Fed every line whether blocks are on or off, so switching never changes the calls or the
  // steps.
  DialReader dials;
  BlockReader blocks{BlockReader::Keep::kTrackedOnly, CallTracker::kEventsRead};
  bool on = false;
  ManagerReader::Step Line(std::string_view line, std::vector<DialCall>& calls) {
    const bool counts = dials.Feed(line, calls);
    // The step and the calls come from the dial reader alone, the block from the block reader
    // alone. While blocks are off that reader does not see the line at all.
    return {counts, on ? blocks.Feed(line) : nullptr};
  }
  void TooLong() {
    // The dial reader is not told: to it a dropped line never existed, so it is no step and takes
    // none of the five places of an "Event: Dial".
    if (on) blocks.LineDropped();
  }
  void On() {
    on = true;
    // What follows is taken as the rest of a block already under way until an empty line comes,
    // which is why kStart puts one after kOn.
    blocks.ResetInsideBlock();
  }
  // Leaves the block reader as it stands, perhaps in the middle of a block; the reset in the next
  // On clears that up.
  void Off() { on = false; }
};

// The one reading, switched as the core switches the journal.
struct OneReading {
  ManagerReader reader{CallTracker::kEventsRead};
  ManagerReader::Step Line(std::string_view line, std::vector<DialCall>& calls) {
    return reader.Feed(line, calls);
  }
  // Passed on in either state, without the check that TwoReaders makes, so the one reader has to
  // tell for itself whether blocks are on.
  void TooLong() { reader.LineDropped(); }
  void On() {
    // Done on each switch, also when blocks are on already: random runs can hold two kOn in a row,
    // and TwoReaders resets on both.
    reader.ResetBlocksInsideBlock();
    reader.ReadBlocks(true);
  }
  void Off() { reader.ReadBlocks(false); }
};

// Runs the same ops through either set of readers. Readers needs Line, TooLong, On and Off, and a
// new object is made for each run, so no state passes from one sequence to the next.
template <typename Readers>
Outcome Run(const Ops& ops) {
  Readers readers;
  Outcome out;
  for (size_t at = 0; at < ops.size(); ++at) {
    const Op& op = ops[at];
    switch (op.kind) {
      case Op::kLine: {
        // A new list for each line, so that Note reports only the calls which this line completed.
        std::vector<DialCall> calls;
        const ManagerReader::Step step = readers.Line(op.line, calls);
        Note(out, at, calls, step.counts, step.block);
        break;
      }
      case Op::kTooLong:
        readers.TooLong();
        break;
      case Op::kOn:
        readers.On();
        break;
      case Op::kOff:
        readers.Off();
        break;
    }
  }
  return out;
}

// ASSERT_EQ leaves only this function, not the test that called it. A caller that wants to stop
// after a mismatch has to ask HasFatalFailure itself.
void ExpectSame(const Ops& ops) {
  const Outcome expected = Run<TwoReaders>(ops), got = Run<OneReading>(ops);
  ASSERT_EQ(got.events, expected.events);
}

Ops Lines(std::initializer_list<std::string> lines) {
  Ops ops;
  for (const std::string& line : lines) ops.push_back({Op::kLine, line});
  return ops;
}
// Takes the left side by value and extends it, so sequences can be chained with + and the shared
// constants stay unchanged.
Ops operator+(Ops a, const Ops& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
const Ops kOn = {{Op::kOn, {}}};
const Ops kOff = {{Op::kOff, {}}};
const Ops kTooLong = {{Op::kTooLong, {}}};

// Seven lines without the closing empty one, so that a case can add lines before ending the block
// with kEnd. The parameter replaces the DestChannel line whole, its name included, which lets a
// case vary the spacing after the colon.
Ops DialBegin(std::string dest = "DestChannel: PJSIP/102-00000002") {
  return Lines({"Event: DialBegin", "Privilege: call,all", "Channel: PJSIP/101-00000001",
                "CallerIDNum: 101", "Linkedid: 1767000000.1", std::move(dest), "DialString: 102"});
}
// Each line is 8 characters longer than bytes, for "Filler: ". With 25 lines of 3000 that makes
// 75,200 characters, more than 65,536.
Ops Filler(size_t lines, size_t bytes) {
  Ops ops;
  for (size_t i = 0; i < lines; ++i)
    ops.push_back({Op::kLine, "Filler: " + std::string(bytes, 'x')});
  return ops;
}
// Has to be defined ahead of kStart, which is built from it: objects in one source file are
// initialised in the order of their definitions.
const Ops kEnd = Lines({""});
// Switched on between blocks: the next block is read from its first line.
const Ops kStart = kOn + kEnd;

TEST(ManagerReader, EveryRecordedSessionGivesTheDialReadersCallsAndTheBlockReadersBlocks) {
  for (const testing::Recording& recording : testing::AllRecordings()) {
    SCOPED_TRACE(std::string(recording.name));
    LineBuffer buffer;
    buffer.Append(recording.received.data(), recording.received.size());
    Ops lines;
    std::string_view line;
    // Takes lines until the buffer has no more to give. Each view is copied into a string, since
    // the ops are run only after the loop is done.
    for (LineBuffer::Take take; (take = buffer.TakeLineView(line)) != LineBuffer::Take::kNone;)
      lines.push_back(take == LineBuffer::Take::kLine ? Op{Op::kLine, std::string(line)}
                                                      : Op{Op::kTooLong, {}});
    ExpectSame(kOn + lines);
    // Switched on and off along the way, at places that fall inside blocks of every kind.
    for (size_t every : {5u, 17u}) {
      Ops toggled;
      for (size_t i = 0; i < lines.size(); ++i) {
        if (i % every == 0) toggled.push_back({(i / every) % 2 ? Op::kOff : Op::kOn, {}});
        toggled.push_back(lines[i]);
      }
      ExpectSame(toggled);
    }
  }
}

TEST(ManagerReader, WhereTheBlockReaderReadsADialBeginOtherwiseTheDialReaderTakesItOver) {
  struct Case {
    const char* what;
    Ops ops;
  };
  // The sizes count the event line but not the closing empty one: 7 lines from DialBegin and 121
  // fillers are 128, 122 fillers make 129, and 293 make 300. In the case of the unusual header, 3
  // lines and 124 fillers put it in place 128.
  const Case cases[] = {
      {"as Asterisk writes it", kStart + DialBegin() + kEnd},
      {"a dial header without its space",
       kStart + DialBegin("DestChannel:PJSIP/102-1") + Lines({"DestChannel: PJSIP/103-1"}) + kEnd},
      {"two spaces after the colon", kStart + DialBegin("DestChannel:  PJSIP/102-1") + kEnd},
      {"a dial header with no value at all",
       kStart + Lines({"Event: DialBegin", "Channel:", "CallerIDNum: 101",
                       "DestChannel: PJSIP/102-1", ""})},
      {"names in other letter case",
       kStart + Lines({"Event: DialBegin", "channel: PJSIP/101-1", "CALLERIDNUM: 101",
                       "destchannel: PJSIP/102-1", ""})},
      {"a DialBegin inside another block",
       kStart + Lines({"Event: Newexten", "Priority: 1"}) + DialBegin() + kEnd},
      {"a DialBegin at a block's start within an Event: Dial's five lines",
       kStart + Lines({"Event: Dial", ""}) + DialBegin() + kEnd + DialBegin() + kEnd},
      {"an Event: Dial block", kStart + Lines({"Event: Dial", "Privilege: call,all", "Source: x",
                                               "Destination: SIP/102-1", "CallerID: 101", ""})},
      {"a line too long to keep",
       kStart + Lines({"Event: DialBegin", "Channel: PJSIP/101-1"}) + kTooLong +
           Lines({"CallerIDNum: 101", "DestChannel: PJSIP/102-1"}) + kEnd},
      {"128 lines", kStart + DialBegin() + Filler(121, 4) + kEnd},
      {"129 lines", kStart + DialBegin() + Filler(122, 4) + kEnd},
      {"an unusual dial header as the 128th line",
       kStart + Lines({"Event: DialBegin", "Channel: PJSIP/101-1", "CallerIDNum: 101"}) +
           Filler(124, 4) + Lines({"DestChannel:  PJSIP/102-1", ""})},
      {"300 lines", kStart + DialBegin() + Filler(293, 4) + kEnd + DialBegin() + kEnd},
      {"past 64 KiB in 30 lines",
       kStart + Lines({"Event: DialBegin", "Channel: PJSIP/101-1"}) + Filler(25, 3000) +
           Lines({"CallerIDNum: 101", "DestChannel: PJSIP/102-1", ""}) + DialBegin() + kEnd},
      {"switched on inside it", Lines({"Event: DialBegin", "Channel: PJSIP/101-1"}) + kOn +
                                    Lines({"CallerIDNum: 101", "DestChannel: PJSIP/102-1", ""})},
      {"switched off inside it", kStart + Lines({"Event: DialBegin", "Channel: PJSIP/101-1"}) +
                                     kOff +
                                     Lines({"CallerIDNum: 101", "DestChannel: PJSIP/102-1", ""})},
      {"switched off and on again inside it",
       kStart + Lines({"Event: DialBegin", "Channel: PJSIP/101-1"}) + kOff +
           Lines({"CallerIDNum: 101"}) + kOn + Lines({"DestChannel: PJSIP/102-1", ""}) +
           DialBegin() + kEnd},
      {"an event line with a space after it",
       kStart + Lines({"Event: DialBegin ", "Channel: PJSIP/101-1", "CallerIDNum: 101",
                       "DestChannel: PJSIP/102-1", ""})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A mismatch ends only this call, so the remaining cases are still run.
    ExpectSame(c.ops);
  }
}

TEST(ManagerReader, AnyMixOfLinesDropsAndSwitchesGivesWhatTheTwoReadersGive) {
  // Repeated entries raise the odds of a line: three of the 31 are empty, so a block ends about
  // every ten lines and many blocks run to completion.
  const std::string vocabulary[] = {"Event: DialBegin",
                                    "Event: DialBegin",
                                    "Event: Dial",
                                    "Event: Newchannel",
                                    "Event: Hangup",
                                    "",
                                    "",
                                    "",
                                    "Channel: PJSIP/101-1",
                                    "channel:PJSIP/104-1",
                                    "DestChannel: PJSIP/102-2",
                                    "DestChannel:  PJSIP/103-2",
                                    "DestChannel:PJSIP/105",
                                    "CallerIDNum: 101",
                                    "CallerIDNum:",
                                    "Linkedid: 17.1",
                                    "Linkedid:17.2",
                                    "Destination: SIP/102-3",
                                    "CallerID: 101",
                                    "Uniqueid: 1.1",
                                    "ChannelState: 4",
                                    "Priority: 1",
                                    "Filler: " + std::string(3000, 'x'),
                                    "no colon",
                                    "destchannel:PJSIP/106",
                                    "CALLERIDNUM:  7",
                                    "Channel:",
                                    "Event: DialBegin ",
                                    "Event: Dial ",
                                    "Event:DialBegin",
                                    "DestChannel: Local/108@from-internal-00000001;1"};
  // The seed is fixed and the standard defines mt19937's output exactly. Taking remainders instead
  // of using a library distribution, whose results may differ between implementations, keeps the
  // sequences the same everywhere.
  std::mt19937 random(20261231);
  for (int run = 0; run < 2000; ++run) {
    Ops ops;
    for (int i = 0; i < 200; ++i) {
      // Of 100 values, 0 and 1 drop a line, 2 switches blocks off, 3 switches them on, and the
      // other 96 feed a line from the vocabulary.
      const unsigned pick = random() % 100;
      if (pick < 2) {
        ops.push_back({Op::kTooLong, {}});
      } else if (pick < 4) {
        ops.push_back({pick % 2 ? Op::kOn : Op::kOff, {}});
      } else {
        ops.push_back({Op::kLine, vocabulary[random() % std::size(vocabulary)]});
      }
    }
    SCOPED_TRACE("run " + std::to_string(run));
    ExpectSame(ops);
    // Stops at the first run that differs, so the output holds one mismatch and not up to 2000 of
    // them.
    if (::testing::Test::HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace dorvex
