// BlockReader cuts the manager's lines into blocks; ManagerBlock finds a header by name.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "telephony/LineBuffer.h"
#include "telephony/ManagerBlock.h"
#include "telephony/tracker/replay.h"

namespace dorvex {
namespace {

std::vector<ManagerBlock> FeedLines(BlockReader& reader, const std::vector<std::string>& lines) {
  std::vector<ManagerBlock> blocks;
  for (const std::string& line : lines)
    if (const ManagerBlock* block = reader.Feed(line)) blocks.push_back(*block);
  return blocks;
}

// "H<i>" and `colon`, filled with 'x' to `bytes` bytes: one of many untracked lines.
std::string Filler(size_t i, size_t bytes, std::string_view colon = ":") {
  std::string line = "H";  // built in steps: GCC 12 warns wrongly of "H" + std::to_string(i)
  line += std::to_string(i);
  line += colon;
  line.resize(bytes, 'x');
  return line;
}

TEST(ManagerBlock, SplitsAtTheFirstColonAndFindsTheFirstOfANameWhateverItsCase) {
  ManagerBlock block;
  block.AddLine("Event: Hangup");
  block.AddLine("Cause-txt: Normal Clearing");
  block.AddLine("AccountCode: ");
  block.AddLine("Data: a:b: c");
  block.AddLine("Asterisk Call Manager/11.0.0");
  block.AddLine("BridgeId: first");
  block.AddLine("BRIDGEID: second");
  block.AddLine("Tight:value");

  ASSERT_EQ(block.Headers().size(), 8u);
  EXPECT_EQ(block.Headers()[0].name, "Event");
  EXPECT_EQ(block.Headers()[0].value, "Hangup");
  EXPECT_EQ(block.Find("cause-TXT"), "Normal Clearing");
  EXPECT_TRUE(block.Has("AccountCode"));
  EXPECT_EQ(block.Find("AccountCode"), "");
  EXPECT_EQ(block.Find("Data"), "a:b: c");
  EXPECT_TRUE(block.Has("Asterisk Call Manager/11.0.0"));
  EXPECT_EQ(block.Find("bridgeid"), "first");
  EXPECT_EQ(block.Find("Tight"), "value");
  EXPECT_FALSE(block.Has("Channel"));
  EXPECT_EQ(block.Find("Channel"), "");
}

TEST(ManagerBlock, ACopyAndAMovedBlockPointIntoTheirOwnText) {
  ManagerBlock block;
  for (int i = 0; i < 50; ++i)
    block.AddLine("Name" + std::to_string(i) + ": value " + std::to_string(i));
  ManagerBlock copy = block;
  block.Clear();
  block.AddLine("Name7: overwritten");
  EXPECT_EQ(copy.Find("Name7"), "value 7");
  ManagerBlock moved = std::move(copy);
  EXPECT_EQ(moved.Find("Name49"), "value 49");
  ManagerBlock small;
  small.AddLine("A: b");  // short enough to live inside the string object itself
  ManagerBlock small_moved = std::move(small);
  EXPECT_EQ(small_moved.Find("A"), "b");
}

TEST(ManagerBlock, TrackedHeadersAreTheFirstOfTheirNameWhateverItsCaseAndHowTheyCame) {
  // Added as lines (the name's words read from the line) and as pairs, short and long lines.
  ManagerBlock lines, pairs;
  const std::pair<std::string_view, std::string_view> headers[] = {
      {"Event", "Hangup"},
      {"CHANNEL", "PJSIP/101-00000001"},
      {"channel", "second"},
      {"Cause", ""},
      {"Exten", "1"},
      {"TransferTargetCallerIDNum", "103"},
      {"TransferTargetCallerIDNuM", "x"},
      {"Channel2", "not tracked"},
      {"Linked", "not tracked"},
      {"cause-txt", "Normal Clearing"}};
  for (const auto& [name, value] : headers) {
    lines.AddLine(std::string(name) + ": " + std::string(value));
    pairs.Add(name, value);
  }
  for (const ManagerBlock* block : {&lines, &pairs}) {
    EXPECT_EQ(block->Tracked(tracked_header::kChannel), "PJSIP/101-00000001");
    EXPECT_EQ(block->Tracked(tracked_header::kTargetCallerNum), "103");
    EXPECT_EQ(block->Tracked(tracked_header::kCauseText), "Normal Clearing");
    EXPECT_EQ(block->Tracked(tracked_header::kExten), "1");
    // Present and empty is not missing.
    EXPECT_NE(block->Tracked(tracked_header::kCause).data(), nullptr);
    EXPECT_EQ(block->Tracked(tracked_header::kCause), "");
    EXPECT_EQ(block->Tracked(tracked_header::kLinkedid).data(), nullptr);
    EXPECT_EQ(block->Find("LINKEDID").data(), nullptr);
    EXPECT_EQ(block->Find("Channel2"), "not tracked");
    EXPECT_EQ(block->Headers().size(), std::size(headers));
  }
  // A copy's tracked headers point into its own text.
  ManagerBlock copy = lines;
  lines.Clear();
  lines.AddLine("Channel: overwritten");
  EXPECT_EQ(copy.Tracked(tracked_header::kChannel), "PJSIP/101-00000001");
}

TEST(BlockReader, HandsBackEachBlockAtItsEmptyLineAndSkipsEmptyLinesBetween) {
  BlockReader reader;
  const std::vector<ManagerBlock> blocks = FeedLines(
      reader, {"", "", "Event: Newchannel", "Channel: PJSIP/101-00000000", "", "",
               "Response: Success", "Message: Authentication accepted", "", "Event: Unfinished"});
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0].Find("Channel"), "PJSIP/101-00000000");
  EXPECT_EQ(blocks[1].Find("Message"), "Authentication accepted");
  // A new connection drops the unfinished block.
  reader.Reset();
  const std::vector<ManagerBlock> after = FeedLines(reader, {"Event: Hangup", ""});
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].Headers().size(), 1u);
  EXPECT_EQ(after[0].Find("Event"), "Hangup");
}

TEST(BlockReader, DropsABlockOfTooManyLinesOrBytesUpToItsEmptyLine) {
  struct Case {
    const char* what;
    size_t lines;
    size_t line_bytes;
    bool kept;
  };
  const Case cases[] = {
      {"lines at the limit", BlockReader::kMaxLines, 10, true},
      {"one line too many", BlockReader::kMaxLines + 1, 10, false},
      {"bytes at the limit", 16, BlockReader::kMaxBytes / 16, true},
      {"bytes over the limit", 17, BlockReader::kMaxBytes / 16, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BlockReader reader;
    std::vector<std::string> lines;
    for (size_t i = 0; i < c.lines; ++i) {
      lines.push_back(Filler(i, c.line_bytes));
    }
    lines.push_back("");
    lines.push_back("Event: Next");
    lines.push_back("");
    const std::vector<ManagerBlock> blocks = FeedLines(reader, lines);
    ASSERT_EQ(blocks.size(), c.kept ? 2u : 1u);
    EXPECT_EQ(blocks.back().Find("Event"), "Next");
    EXPECT_EQ(reader.DroppedBlocks(), c.kept ? 0u : 1u);
  }
}

TEST(BlockReader, ABlockThatLostALineToTheLineBufferIsDropped) {
  // A header line past LineBuffer's limit is dropped there; the block without it would read
  // as another one (a Hangup without its Uniqueid), so it goes whole.
  LineBuffer lines;
  BlockReader reader;
  std::string bytes =
      "Event: Hangup\r\nCallerIDName: " + std::string(LineBuffer::kMaxLineBytes, 'x') +
      "\r\nUniqueid: 1.0\r\n\r\nEvent: Hangup\r\nUniqueid: 2.0\r\n\r\n";
  lines.Append(bytes.data(), bytes.size());
  std::vector<std::string> uniqueids;
  for (;;) {
    std::string_view line;
    const LineBuffer::Take take = lines.TakeLineView(line);
    if (take == LineBuffer::Take::kNone) break;
    if (take == LineBuffer::Take::kTooLong) {
      reader.LineDropped();
      continue;
    }
    if (const ManagerBlock* block = reader.Feed(line))
      uniqueids.emplace_back(block->Find("Uniqueid"));
  }
  EXPECT_EQ(uniqueids, std::vector<std::string>{"2.0"});
  EXPECT_EQ(reader.DroppedBlocks(), 1u);
}

TEST(BlockReader, KeepingTrackedHeadersOnlyGivesTheTrackerTheSameOverEveryRecording) {
  for (const testing::Recording& recording : testing::AllRecordings()) {
    SCOPED_TRACE(std::string(recording.name));
    LineBuffer lines;
    BlockReader all;
    BlockReader tracked(BlockReader::Keep::kTrackedOnly);
    lines.Append(recording.received.data(), recording.received.size());
    std::string_view line;
    size_t blocks = 0;
    while (lines.TakeLineView(line) == LineBuffer::Take::kLine) {
      const ManagerBlock* whole = all.Feed(line);
      const ManagerBlock* kept = tracked.Feed(line);
      if (!whole) {
        EXPECT_EQ(kept, nullptr);
        continue;
      }
      ++blocks;
      bool any = false;
      for (int i = 0; i < tracked_header::kCount; ++i) {
        const auto name = static_cast<tracked_header::Name>(i);
        const std::string_view value = whole->Tracked(name);
        EXPECT_EQ(value.data() != nullptr, whole->Has(ManagerBlock::TrackedText(name)));
        EXPECT_EQ(value, whole->Find(ManagerBlock::TrackedText(name)));
        any = any || value.data();
        if (!kept) continue;
        EXPECT_EQ(kept->Tracked(name).data() != nullptr, value.data() != nullptr);
        EXPECT_EQ(kept->Tracked(name), value);
      }
      // Only a block with nothing the tracker reads is not handed back; its bytes all count.
      EXPECT_EQ(kept != nullptr, any);
      if (kept) {
        EXPECT_EQ(kept->Bytes(), whole->Bytes());
      }
    }
    EXPECT_GT(blocks, 0u);
  }
}

TEST(BlockReader, KeepingTrackedHeadersOnlyStillDropsABlockOfTooManyBytes) {
  // The untracked lines are not kept, but they count toward the limit: the first time their
  // names come, and when a block of the same kind and names came before (each line then told
  // by the name learnt at its place).
  for (const bool learnt : {false, true}) {
    SCOPED_TRACE(learnt ? "names learnt" : "names new");
    BlockReader reader(BlockReader::Keep::kTrackedOnly);
    std::vector<std::string> lines;
    for (const size_t line_bytes : {size_t{12}, BlockReader::kMaxBytes / 16}) {
      if (line_bytes == 12 && !learnt) continue;
      lines.push_back("Event: Hangup");
      for (size_t i = 0; i < 17; ++i) {
        lines.push_back(Filler(i, line_bytes, ": "));
      }
      lines.push_back("");
    }
    lines.insert(lines.end(), {"Event: Next", ""});
    const std::vector<ManagerBlock> blocks = FeedLines(reader, lines);
    ASSERT_EQ(blocks.size(), learnt ? 2u : 1u);
    if (learnt) {
      EXPECT_EQ(blocks[0].Bytes(), 13 + 17 * 12);  // the lines, colons and spaces included
    }
    EXPECT_EQ(blocks.back().Find("Event"), "Next");
    EXPECT_EQ(reader.DroppedBlocks(), 1u);
  }
}

// What a block that keeps only the tracked values gives the tracker, against one that keeps
// every line: the same values, the same byte count, handed back exactly when it has one.
void ExpectSameTracked(const ManagerBlock* kept, const ManagerBlock* whole) {
  ASSERT_NE(whole, nullptr);
  bool any = false;
  for (int i = 0; i < tracked_header::kCount; ++i) {
    const auto name = static_cast<tracked_header::Name>(i);
    const std::string_view value = whole->Tracked(name);
    any = any || value.data();
    if (!kept) continue;
    SCOPED_TRACE(ManagerBlock::TrackedText(name));
    EXPECT_EQ(kept->Tracked(name).data() != nullptr, value.data() != nullptr);
    EXPECT_EQ(kept->Tracked(name), value);
  }
  EXPECT_EQ(kept != nullptr, any);
  if (!kept) return;
  EXPECT_EQ(kept->Bytes(), whole->Bytes());
  EXPECT_TRUE(kept->Headers().empty());
  const ManagerBlock copy = *kept;  // points into its own text
  for (int i = 0; i < tracked_header::kCount; ++i) {
    const auto name = static_cast<tracked_header::Name>(i);
    EXPECT_EQ(copy.Tracked(name), whole->Tracked(name));
  }
}

// A kept block tells a line by the name the line at its place had in the last block of its
// kind: whatever came there before, and whatever comes now, it reads what a whole block reads.
// A block with nothing the tracker reads is not handed back; its lines and bytes, counted while
// it came, are not the next block's.
TEST(BlockReader, KeepingTrackedHeadersOnlyCountsEachBlockFromNothing) {
  struct Case {
    const char* what;
    size_t lines;
    size_t line_bytes;
  };
  const Case cases[] = {
      {"lines", BlockReader::kMaxLines * 3 / 4, 10},
      {"bytes", 12, BlockReader::kMaxBytes / 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BlockReader reader(BlockReader::Keep::kTrackedOnly);
    std::vector<std::string> lines;
    for (const bool tracked : {false, true}) {
      if (tracked) lines.push_back("Event: Hangup");
      for (size_t i = 0; i < c.lines; ++i) {
        lines.push_back(Filler(i, c.line_bytes));
      }
      lines.push_back("");
    }
    const std::vector<ManagerBlock> blocks = FeedLines(reader, lines);
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0].Tracked(tracked_header::kEvent), "Hangup");
    EXPECT_EQ(reader.DroppedBlocks(), 0u);
  }
}

TEST(BlockReader, KeepingTrackedHeadersOnlyReadsEachLineWhateverCameAtItsPlaceBefore) {
  const std::vector<std::string> lines = {
      "Channel: PJSIP/101-00000001",
      "channel: lower case",
      "CHANNEL:upper case, no space",
      "Channel:   three spaces",
      "Channel:",
      "Channel: ",
      "Channel",
      "Channel:: doubled",
      "Channel2: not tracked",
      "Channe: not tracked",
      "ChannelState: 6",
      "ChannelStateDesc: Up",
      "Chan: x",
      "Chan:x",
      "Chan:   x, three spaces",
      "Chan:",
      "Chan: ",
      "Exten: 1",
      "Exten:12",
      "Exten:",
      "Cause-txt: Normal Clearing",
      "Cause-txx: not tracked",
      "DestUniqueid: 1797800000.1",
      "DestConnectedLineName: not tracked, 21 bytes",
      "DestConnectedLineNamf: not tracked either",
      "TransfererUniqueid: 1797800000.2",
      "TransferABUniqueid: not tracked, the same but for its middle",
      "TransferTargetCallerIDNum: 103",
      "TransferTargetCallerIDNuM: 104",
      "TransferTargetCallerIDNum",
      ": no name",
      "X",
  };
  for (const std::string& before : lines) {
    for (const std::string& now : lines) {
      SCOPED_TRACE("\"" + before + "\" then \"" + now + "\"");
      BlockReader whole;
      BlockReader kept(BlockReader::Keep::kTrackedOnly);
      const std::vector<std::vector<std::string>> blocks = {
          {"Event: Hangup", before, before, "Uniqueid: 1.1", ""},
          {"Event: Hangup", now, before, now, ""},
          {"Event: Hangup", before, now, ""},
      };
      for (const std::vector<std::string>& block : blocks) {
        for (const std::string& line : block) {
          const ManagerBlock* all = whole.Feed(line);
          const ManagerBlock* tracked = kept.Feed(line);
          if (all || tracked) ExpectSameTracked(tracked, all);
        }
      }
    }
  }
}

TEST(BlockReader, PassesOverTheBlocksOfEventsNotListedUnreadAndUncounted) {
  static constexpr EventRead kRead[] = {{"Hangup"}, {"DialBegin"}};
  struct Case {
    const char* what;
    std::vector<std::string> lines;
    std::vector<std::string> uniqueids;  // of the blocks handed back
    bool lose_a_line_in_first = false;   // the line buffer drops lines of the first block
  };
  const std::string huge(BlockReader::kMaxBytes / 2, 'x');
  std::vector<std::string> many_lines = {"Event: Newexten"};
  for (size_t i = 0; i <= BlockReader::kMaxLines; ++i) many_lines.push_back("H: x");
  many_lines.insert(many_lines.end(), {"", "Event: Hangup", "Uniqueid: 2", ""});
  const Case cases[] = {
      {"a listed event is read, another passed over",
       {"Event: Newexten", "Uniqueid: 1", "", "Event: Hangup", "Uniqueid: 2", ""},
       {"2"}},
      {"an answer and a block of no event are read",
       {"Response: Success", "Uniqueid: 1", "", "Uniqueid: 2", "Event: Newexten", ""},
       {"1", "2"}},
      {"only the first line tells",
       {"Event: DialBeginX", "Uniqueid: 1", "", "Channel: a", "Event: Newexten", "Uniqueid: 2", "",
        "event: Newexten", "Uniqueid: 3", ""},
       {"2", "3"}},
      {"a block passed over is not counted toward the limits",
       {"Event: Newexten", "A: " + huge, "B: " + huge, "C: " + huge, "", "Event: DialBegin",
        "Uniqueid: 2", ""},
       {"2"}},
      {"nor for its lines", many_lines, {"2"}},
      {"a line lost in a block passed over drops nothing",
       {"Event: Newexten", "Uniqueid: 1", "", "Event: Hangup", "Uniqueid: 2", ""},
       {"2"},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BlockReader reader(BlockReader::Keep::kTrackedOnly, kRead);
    std::vector<std::string> uniqueids;
    int empty_lines = 0;
    for (const std::string& line : c.lines) {
      if (line.empty()) ++empty_lines;
      if (const ManagerBlock* block = reader.Feed(line))
        uniqueids.emplace_back(block->Tracked(tracked_header::kUniqueid));
      if (c.lose_a_line_in_first && empty_lines == 0) reader.LineDropped();
    }
    EXPECT_EQ(uniqueids, c.uniqueids);
    EXPECT_EQ(reader.DroppedBlocks(), 0u);
  }
}

TEST(BlockReader, KeepsOfAnEventOnlyTheNamesListedAndPassesOverOneItsValueScreensOut) {
  using namespace tracked_header;
  static constexpr EventRead kRead[] = {
      {"Newstate", NameSet({kEvent, kUniqueid, kChannelState}), kChannelState, {"4", "6"}},
      {"Hangup", NameSet({kEvent, kUniqueid})},
  };
  struct Case {
    const char* what;
    std::vector<std::string> lines;  // one block, then "Event: Hangup" / "Uniqueid: 9"
    bool handed_back;
    std::vector<std::string> kept;  // Uniqueid, ChannelState, Channel as the block has them
  };
  const Case cases[] = {
      {"a value listed: read, the names listed kept",
       {"Event: Newstate", "Channel: PJSIP/1-1", "ChannelState: 6", "Uniqueid: 1"},
       true,
       {"1", "6", "(none)"}},
      {"the other value listed",
       {"Event: Newstate", "ChannelState: 4", "Uniqueid: 1"},
       true,
       {"1", "4", "(none)"}},
      {"a value not listed: passed over from there",
       {"Event: Newstate", "Uniqueid: 1", "ChannelState: 5", "Uniqueid: 2"},
       false,
       {}},
      {"the first value decides",
       {"Event: Newstate", "ChannelState: 0", "ChannelState: 6", "Uniqueid: 1"},
       false,
       {}},
      {"no such header: read",
       {"Event: Newstate", "Channel: PJSIP/1-1", "Uniqueid: 1"},
       true,
       {"1", "(none)", "(none)"}},
      {"an answer: every tracked name kept",
       {"Response: Success", "Channel: PJSIP/1-1", "ChannelState: 5", "Uniqueid: 1"},
       true,
       {"1", "5", "PJSIP/1-1"}},
  };
  const auto text = [](std::string_view value) {
    return value.data() ? std::string(value) : std::string("(none)");
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Twice: the second time the names are told by their places.
    for (int round = 0; round < 2; ++round) {
      BlockReader reader(BlockReader::Keep::kTrackedOnly, kRead);
      std::vector<std::string> lines;
      for (int i = 0; i <= round; ++i) {
        lines.insert(lines.end(), c.lines.begin(), c.lines.end());
        lines.insert(lines.end(), {"", "Event: Hangup", "Channel: PJSIP/2-2", "Uniqueid: 9", ""});
      }
      const std::vector<ManagerBlock> blocks = FeedLines(reader, lines);
      ASSERT_EQ(blocks.size(), static_cast<size_t>((c.handed_back ? 2 : 1) * (round + 1)));
      const ManagerBlock& last_hangup = blocks.back();
      EXPECT_EQ(last_hangup.Tracked(kUniqueid), "9");
      EXPECT_EQ(last_hangup.Tracked(kChannel).data(), nullptr);  // not listed for Hangup
      if (!c.handed_back) continue;
      const ManagerBlock& block = blocks[blocks.size() - 2];
      EXPECT_EQ((std::vector<std::string>{text(block.Tracked(kUniqueid)),
                                          text(block.Tracked(kChannelState)),
                                          text(block.Tracked(kChannel))}),
                c.kept);
    }
  }
}

TEST(BlockReader, ANewConnectionBeginsABlockAndTrackingSwitchedOnMayNot) {
  static constexpr EventRead kRead[] = {{"Hangup"}};
  // After the switch the first line looks like a block's first, but need not be one.
  const std::vector<std::string> lines = {"Event: Newexten", "Uniqueid: 1", "",
                                          "Event: Newexten", "Uniqueid: 2", "",
                                          "Event: Hangup",   "Uniqueid: 3", ""};
  struct Case {
    const char* what;
    bool inside_block;
    std::vector<std::string> uniqueids;
  };
  const Case cases[] = {
      {"a new connection: an unlisted event's block passed over", false, {"3"}},
      {"lines watched from now on: what comes first is read as a block", true, {"1", "3"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BlockReader reader(BlockReader::Keep::kTrackedOnly, kRead);
    for (const char* line : {"Event: Hangup", "Uniqueid: 0"}) EXPECT_EQ(reader.Feed(line), nullptr);
    if (c.inside_block) {
      reader.ResetInsideBlock();
    } else {
      reader.Reset();
    }
    std::vector<std::string> uniqueids;
    for (const std::string& line : lines)
      if (const ManagerBlock* block = reader.Feed(line))
        uniqueids.emplace_back(block->Tracked(tracked_header::kUniqueid));
    EXPECT_EQ(uniqueids, c.uniqueids);
  }
}

TEST(BlockReader, ReadsEveryRecordedSessionWhateverThePieces) {
  // Cut anywhere, the bytes give the same blocks, and the same number as the timeline lists.
  for (const testing::Recording& recording : testing::AllRecordings()) {
    SCOPED_TRACE(std::string(recording.name));
    std::vector<std::string> first;
    for (size_t piece : {1, 7, 64, 100000}) {
      LineBuffer lines;
      BlockReader reader;
      std::vector<std::string> events;
      for (size_t at = 0; at < recording.received.size(); at += piece) {
        const std::string_view bytes = recording.received.substr(at, piece);
        lines.Append(bytes.data(), bytes.size());
        std::string_view line;
        while (lines.TakeLineView(line) == LineBuffer::Take::kLine)
          if (const ManagerBlock* block = reader.Feed(line))
            events.push_back(std::string(block->Find("Event")) + "/" +
                             std::string(block->Find("Uniqueid")));
      }
      if (first.empty()) {
        first = events;
        // The greeting line has no empty line after it: it opens the first block.
        EXPECT_EQ(events.size() + 1, testing::ReceivedBlocks(recording).size());
      } else {
        EXPECT_EQ(events, first) << "pieces of " << piece;
      }
    }
  }
}

}  // namespace
}  // namespace dorvex
