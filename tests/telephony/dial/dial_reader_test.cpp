/*
 * Feeds manager-protocol lines one at a time to a DialReader and checks which calls come out, on
 * which line, and how many lines count as iterations. Helpers build the two kinds of block the
 * reader knows, the five-line "Event: Dial" and the "Event: DialBegin" that runs to an empty line,
 * and FeedAll gathers calls and iterations into a FeedResult. A reader keeps its place in a block
 * between Feed calls, so tests that split or reset a stream hold on to one reader, while the
 * others start afresh for each stream. The recorded session at the end is cut and reset in the
 * same way.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "fixtures/sessions.h"
#include "telephony/DialReader.h"
#include "telephony/Pattern.h"

namespace dorvex {
// GoogleTest finds this printer by argument-dependent lookup, so it has to stand in DialCall's own
// namespace; in the unnamed namespace below, a failed comparison would not use it.
void PrintTo(const DialCall& call, std::ostream* os) {
  *os << "{caller \"" << call.caller << "\", peer \"" << call.peer << "\"";
  // Left out when empty, since the calls expected in the hand-written blocks carry no linkedid.
  if (!call.linkedid.empty()) *os << ", linkedid \"" << call.linkedid << "\"";
  *os << "}";
}
}  // namespace dorvex

namespace {

using dorvex::DialCall;
using dorvex::DialReader;
using Lines = std::vector<std::string>;
using Calls = std::vector<DialCall>;

// Sums up a whole run of Feed calls: the calls appended, in stream order, and how many of the Feed
// calls returned true.
struct FeedResult {
  Calls calls;
  int iterations = 0;
};

// The reader belongs to the caller and is not checked for an open block at the end, so a stream
// may be cut anywhere and continued with a second call on the same reader.
FeedResult FeedAll(DialReader& reader, const Lines& lines) {
  FeedResult r;
  for (const auto& line : lines) {
    // Feed's return value says whether the line counts as an iteration, not whether a call was
    // found; calls show up only as growth of the list.
    if (reader.Feed(line, r.calls)) ++r.iterations;
  }
  return r;
}

// For complete streams only: a fresh reader must be outside any block after the last line, so a
// test that forgets the closing empty line of a DialBegin fails here as well.
FeedResult FeedAll(const Lines& lines) {
  DialReader reader;
  FeedResult r = FeedAll(reader, lines);
  EXPECT_FALSE(reader.InBlock()) << "stream ends inside a block";
  return r;
}

// Joins the parts in order and adds nothing between them, so any empty line that has to separate
// two blocks must be passed as a part of its own.
Lines Concat(std::initializer_list<Lines> parts) {
  Lines out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// An "Event: Dial" block with the given lines 4 and 5.
Lines DialBlock(std::string line4, std::string line5) {
  // The reader goes by position in this block, so the second and third entries are there to hold
  // their places; what it reads the call from is in the fourth and fifth.
  return {"Event: Dial", "Privilege: call,all", "Source: SIP/101-00000001", std::move(line4),
          std::move(line5)};
}

// ---------------------------------------------------------------------------------------------
// "Event: Dial": five fixed lines, fields cut by count.

struct DialCase {
  // Shown through SCOPED_TRACE when a case fails; the text has no effect on the check.
  const char* name;
  std::string line4;
  std::string line5;
  Calls expected;
};

// Each case is one whole block given to a fresh reader line by line. Besides the final calls, it
// pins down when things happen: the first line alone counts as an iteration, and nothing is
// reported until the fifth.
TEST(DialReaderTest, DialBlockShapes) {
  // The counts are the lengths of "Destination: SIP/" (17), "CallerID: " (10) and "Channel: SIP/"
  // (13). They are applied even when the line starts differently: in "Foo Destination: SIP/102"
  // the first 17 characters are "Foo Destination: ", so the peer comes out as "SIP/102" with its
  // technology prefix still on.
  const DialCase cases[] = {
      {"shape A", "Destination: SIP/102-00000002", "CallerID: 101", {{"101", "102"}}},
      {"shape B", "Channel: SIP/101-00000001", "Destination: SIP/102-00000002", {{"101", "102"}}},
      {"A: peer without dash stays whole",
       "Destination: SIP/102",
       "CallerID: 101",
       {{"101", "102"}}},
      {"A: caller is not cut",
       "Destination: SIP/102-00000002",
       "CallerID: 101-2",
       {{"101-2", "102"}}},
      {"A: cut at the first dash only", "Destination: SIP/1-2-3", "CallerID: 7", {{"7", "1"}}},
      {"A: line 4 shorter than 17 gives an empty peer",
       "Destination: SIP",
       "CallerID: 101",
       {{"101", ""}}},
      {"A: exactly 17 characters gives an empty peer",
       "Destination: SIP/",
       "CallerID: 101",
       {{"101", ""}}},
      {"A: line 5 shorter than 10 gives an empty caller",
       "Destination: SIP/102-1",
       "CallerID:",
       {{"", "102"}}},
      {"A: characters dropped by count, whatever they are",
       "xDestination: IAX2/102-9",
       "  CallerID: 101",
       {{": 101", "2/102"}}},
      {"A: field names anywhere in the line",
       "Foo Destination: SIP/102",
       "CallerID: 101",
       {{"101", "SIP/102"}}},
      {"B: caller and peer both cut", "Channel: SIP/101", "Destination: SIP/102", {{"101", "102"}}},
      {"B: line 4 shorter than 13 gives an empty caller",
       "Channel: SIP",
       "Destination: SIP/102-1",
       {{"", "102"}}},
      // A: caller is line 5 less 10, uncut; peer is line 4 less 17, cut. B: caller is line 4 less
      // 13, cut; peer is line 5 less 17, cut.
      {"both shapes: two calls, A first",
       "Destination: SIP/102-1 Channel:",
       "CallerID: 101 Destination: SIP/555-1",
       {{"101 Destination: SIP/555-1", "102"}, {"SIP/102", "tination: SIP/555"}}},
      {"no shape: names in the wrong lines", "CallerID: 101", "Destination: SIP/102-1", {}},
      {"no shape: letter case of the field name", "destination: SIP/102-1", "CallerID: 101", {}},
      {"no shape: callerid in other case", "Destination: SIP/102-1", "CallerId: 101", {}},
      {"no shape: channel in other case", "channel: SIP/101-1", "Destination: SIP/102-1", {}},
      {"no shape: empty lines", "", "", {}},
  };
  for (const DialCase& c : cases) {
    SCOPED_TRACE(c.name);
    DialReader reader;
    const Lines block = DialBlock(c.line4, c.line5);
    Calls calls;
    for (size_t i = 0; i < block.size(); ++i) {
      // True for the event line and false for the four after it, which is how a whole block comes
      // to count as one iteration.
      EXPECT_EQ(reader.Feed(block[i], calls), i == 0) << "line " << i + 1;
      // The block is open after each of its first four lines and closed by the fifth, without
      // waiting for an empty line.
      EXPECT_EQ(reader.InBlock(), i + 1 < block.size()) << "line " << i + 1;
      if (i + 1 < block.size()) {
        EXPECT_TRUE(calls.empty()) << "a call before the block is complete, line " << i + 1;
      }
    }
    EXPECT_EQ(calls, c.expected);
  }
}

TEST(DialReaderTest, OnlyTheExactEventLineStartsADialBlock) {
  // These four lines would give the call 101 to 102 if the line before them opened a block, so an
  // empty result shows that the near-miss did not.
  const Lines shapeA_rest = {"a", "b", "Destination: SIP/102-1", "CallerID: 101"};
  for (const std::string first :
       {"Event: Dial ", "event: dial", "EVENT: DIAL", " Event: Dial", "Event: Dial\r", "Event:Dial",
        "Event: Dia", "Event: DialEnd", "Event: DialState"}) {
    SCOPED_TRACE(first);
    const FeedResult r = FeedAll(Concat({{first}, shapeA_rest}));
    EXPECT_TRUE(r.calls.empty());
    // A block would have given 1 here, because its lines two to five do not count.
    EXPECT_EQ(r.iterations, 5);  // every line an iteration of its own
  }
}

TEST(DialReaderTest, LinesTwoToFiveAreTakenWhateverTheyHold) {
  // An "Event: Dial" among lines 2-5 starts nothing; the block after the first one is read
  // from the line after the first block's line 5.
  const Lines lines = {"Event: Dial",
                       "Event: Dial",
                       "Event: Dial",
                       "Destination: SIP/102-1",
                       "CallerID: 101",
                       "Event: Dial",
                       "",
                       "Event: DialBegin",
                       "Channel: SIP/103-1",
                       "Destination: SIP/104-1"};
  const FeedResult r = FeedAll(lines);
  // The second block has an empty line and an "Event: DialBegin" as its second and third lines;
  // both are taken as filler, and 103 and 104 are cut from the two lines after them.
  EXPECT_EQ(r.calls, (Calls{{"101", "102"}, {"103", "104"}}));
  EXPECT_EQ(r.iterations, 2);
}

TEST(DialReaderTest, IterationsCountOneForADialBlockAndOnePerOtherLine) {
  const Lines lines = Concat({{"Response: Success", "Message: Authentication accepted", ""},
                              DialBlock("Destination: SIP/102-1", "CallerID: 101"),
                              {""},
                              DialBlock("Channel: SIP/201-1", "Destination: SIP/202-1"),
                              {"", "Event: Hangup", "Channel: SIP/101-1", ""}});
  const FeedResult r = FeedAll(lines);
  EXPECT_EQ(r.calls, (Calls{{"101", "102"}, {"201", "202"}}));
  // Three response lines, the first block, one empty line, the second block, and the four lines of
  // the rest: 10 iterations from 18 lines.
  EXPECT_EQ(r.iterations, 3 + 1 + 1 + 1 + 4);
}

TEST(DialReaderTest, BlockSplitAcrossTicksIsReportedOnceAndResetDropsIt) {
  // Fourteen lines: the Newstate event at indexes 0 and 1, the first block at 2 to 6, an empty
  // line at 7, the second block at 8 to 12 and an empty line at 13.
  const Lines stream = Concat({{"Event: Newstate", ""},
                               DialBlock("Destination: SIP/102-1", "CallerID: 101"),
                               {""},
                               DialBlock("Channel: SIP/201-1", "Destination: SIP/202-1"),
                               {""}});
  const Calls all = {{"101", "102"}, {"201", "202"}};
  // Every split into two turns, each with its own list of calls, as the session core does it.
  for (size_t split = 0; split <= stream.size(); ++split) {
    SCOPED_TRACE("split before line " + std::to_string(split));
    DialReader reader;
    FeedResult first = FeedAll(reader, Lines(stream.begin(), stream.begin() + split));
    FeedResult second = FeedAll(reader, Lines(stream.begin() + split, stream.end()));
    Calls calls = first.calls;
    calls.insert(calls.end(), second.calls.begin(), second.calls.end());
    EXPECT_EQ(calls, all);
    // Four lines outside the blocks plus one for each block. The sum holds for any split because a
    // block is counted on its first line, so the turn that finishes it does not count it again.
    EXPECT_EQ(first.iterations + second.iterations, 6);
  }
  // A reset (connection reopened) inside a block drops that block, and only that one.
  const size_t firstBlock = 2;  // "Event: Dial" of the first block
  // Runs over indexes 3 to 6, which leaves one to four lines of the block read before the reset.
  // At 7 the block would be complete and its call already reported.
  for (size_t at = firstBlock + 1; at < firstBlock + 5; ++at) {
    SCOPED_TRACE("reset before line " + std::to_string(at));
    DialReader reader;
    FeedResult first = FeedAll(reader, Lines(stream.begin(), stream.begin() + at));
    EXPECT_TRUE(reader.InBlock());
    reader.Reset();
    EXPECT_FALSE(reader.InBlock());
    FeedResult second = FeedAll(reader, Lines(stream.begin() + at, stream.end()));
    EXPECT_TRUE(first.calls.empty());
    // The rest of the dropped block is ordinary lines; the next block is read.
    EXPECT_EQ(second.calls, (Calls{{"201", "202"}}));
  }
}

// ---------------------------------------------------------------------------------------------
// "Event: DialBegin" (Asterisk 12 and later): headers by name, up to the empty line.

Lines DialBeginBlock(Lines headers) {
  // Adds the event line in front and the closing empty line behind, so a block of n headers is n +
  // 2 lines long.
  Lines out = {"Event: DialBegin"};
  out.insert(out.end(), headers.begin(), headers.end());
  out.push_back("");
  return out;
}

struct DialBeginCase {
  const char* name;
  Lines headers;
  Calls expected;
};

// Channel, CallerIDNum and DestChannel must all be present for a call, though Channel's value is
// not part of it. Presence is what matters, not content: three empty values still give a call with
// an empty caller and peer. The peer is what follows the first slash, up to the first dash, so
// "Local/102@ctx-0000;1" becomes "102@ctx"; the caller is left as it stands.
TEST(DialReaderTest, DialBeginBlocks) {
  const DialBeginCase cases[] = {
      {"SIP",
       {"Privilege: call,all", "Channel: SIP/101-00000000", "CallerIDNum: 101",
        "DestChannel: SIP/102-00000001", "DialString: 102"},
       {{"101", "102"}}},
      {"PJSIP",
       {"Channel: PJSIP/101-00000000", "CallerIDNum: 101", "DestChannel: PJSIP/102-00000002"},
       {{"101", "102"}}},
      {"Local channel keeps its context",
       {"Channel: PJSIP/101-00000000", "CallerIDNum: 101", "DestChannel: Local/102@ctx-0000;1"},
       {{"101", "102@ctx"}}},
      {"other order and letter case",
       {"destchannel: SIP/102-00000001", "CALLERIDNUM: 101", "Privilege: call,all",
        "cHaNnEl: SIP/101-00000000"},
       {{"101", "102"}}},
      {"first occurrence of a name wins",
       {"Channel: SIP/101-1", "CallerIDNum: 101", "DestChannel: SIP/102-1", "CallerIDNum: 999",
        "DestChannel: SIP/999-1"},
       {{"101", "102"}}},
      {"Dest* headers are not the caller's",
       {"DestCallerIDNum: 2002", "Channel: SIP/101-1", "DestChannel: SIP/102-1",
        "CallerIDNum: 101"},
       {{"101", "102"}}},
      {"caller as it stands, peer without slash or dash",
       {"Channel: x", "CallerIDNum: +7 495-1", "DestChannel: 102"},
       {{"+7 495-1", "102"}}},
      {"empty values", {"Channel: ", "CallerIDNum: ", "DestChannel: "}, {{"", ""}}},
      {"value after the first colon-blank",
       {"Channel: SIP/1", "CallerIDNum: 1: 2", "DestChannel: SIP/a: b-c"},
       {{"1: 2", "a: b"}}},
      {"lines without colon-blank are ignored",
       {"Channel:SIP/101-1", "CallerIDNum:101", "DestChannel: SIP/102-1", "garbage",
        "CallerIDNum: 101"},
       {}},
      {"no Channel: the exchange's own leg of an Originate",
       {"Privilege: call,all", "DestChannel: SIP/102-00000002", "DestCallerIDNum: 102",
        "CallerIDNum: 102"},
       {}},
      {"DestChannel is not Channel",
       {"DestChannel: SIP/102-1", "CallerIDNum: 101", "ChannelState: 4"},
       {}},
      {"no DestChannel", {"Channel: SIP/101-1", "CallerIDNum: 101"}, {}},
      {"no CallerIDNum",
       {"Channel: SIP/101-1", "CallerIDName: Operator", "DestChannel: SIP/102-1"},
       {}},
      {"an Event: Dial line is just a header",
       {"Event: Dial", "Channel: SIP/101-1", "Destination: SIP/555-1", "CallerID: 555",
        "CallerIDNum: 101", "DestChannel: SIP/102-1"},
       {{"101", "102"}}},
  };
  for (const DialBeginCase& c : cases) {
    SCOPED_TRACE(c.name);
    DialReader reader;
    const Lines block = DialBeginBlock(c.headers);
    Calls calls;
    for (size_t i = 0; i < block.size(); ++i) {
      // Unlike the five-line block, every line here counts as an iteration, the closing empty line
      // included.
      EXPECT_TRUE(reader.Feed(block[i], calls)) << "line " << i + 1;
      EXPECT_EQ(reader.InBlock(), i + 1 < block.size()) << "line " << i + 1;
      if (i + 1 < block.size()) {
        // The call may only appear with the empty line, even when all three headers have been seen
        // long before it.
        EXPECT_TRUE(calls.empty()) << "line " << i + 1;
      }
    }
    EXPECT_EQ(calls, c.expected);
  }
}

TEST(DialReaderTest, OtherEventsYieldNothing) {
  // Complete headers for a call from 101 to 102, so the event line alone decides that nothing is
  // reported.
  const Lines headers = {"Channel: SIP/101-1", "CallerIDNum: 101", "DestChannel: SIP/102-1"};
  for (const std::string first :
       {"Event: DialEnd", "Event: DialState", "Event: Newchannel", "Event: Dialbegin",
        "event: DialBegin", "Event: DialBegin ", "Response: Success"}) {
    SCOPED_TRACE(first);
    const FeedResult r = FeedAll(Concat({{first}, headers, {""}}));
    EXPECT_TRUE(r.calls.empty());
    // The event line, three headers and the empty line. An event line mistaken for "Event: Dial"
    // would lower the count.
    EXPECT_EQ(r.iterations, 5);
  }
}

TEST(DialReaderTest, OversizedDialBeginIsDroppedAndTheNextBlockRead) {
  auto block = [](size_t headerLines) {
    // headerLines counts the "Event: DialBegin" line; the fields come first, so only the size
    // can make the block fail.
    Lines headers = {"Channel: SIP/101-1", "CallerIDNum: 101", "DestChannel: SIP/102-1"};
    // Starts from the three fields plus the event line. For headerLines = 200 it adds 196 fillers,
    // which makes 199 headers, 200 lines with the event line and 201 with the empty one.
    for (size_t i = headers.size() + 1; i < headerLines; ++i) headers.push_back("Filler: x");
    Lines out = DialBeginBlock(headers);
    EXPECT_EQ(out.size(), headerLines + 1);
    return out;
  };
  const Calls one = {{"101", "102"}};
  EXPECT_EQ(FeedAll(block(DialReader::kMaxHeaderLines)).calls, one);
  // One header line over the limit loses the call although all its fields came at the very start;
  // the closing empty line is not part of the count.
  EXPECT_EQ(FeedAll(block(DialReader::kMaxHeaderLines + 1)).calls, Calls{});

  // While an oversized block is skipped, a Dial or DialBegin line inside it starts nothing;
  // the block after its empty line is read.
  Lines big = block(200);
  // Only the event line of the inner block is put in, by way of front(), so no empty line ends the
  // skipping early.
  big.insert(
      big.begin() + 150,
      DialBeginBlock({"Channel: SIP/7-1", "CallerIDNum: 7", "DestChannel: SIP/8-1"}).front());
  big.insert(big.begin() + 160, "Event: Dial");
  const Lines stream = Concat(
      {big, DialBeginBlock({"Channel: SIP/301-1", "CallerIDNum: 301", "DestChannel: SIP/302-1"})});
  const FeedResult r = FeedAll(stream);
  EXPECT_EQ(r.calls, (Calls{{"301", "302"}}));
  // Had the "Event: Dial" inside the skipped block opened a five-line block, the four lines after
  // it would not have counted and the sum would fall short.
  EXPECT_EQ(r.iterations, static_cast<int>(stream.size()));
}

// ---------------------------------------------------------------------------------------------
// The recorded Asterisk 20 session, line by line as the connection hands it over.

Lines SessionLines() {
  // LF ends a line and one CR before it is dropped; the exchange speaks US-ASCII.
  Lines lines;
  std::string line;
  for (size_t i = 0; i < kAsterisk20SessionSize; ++i) {
    const char c = static_cast<char>(kAsterisk20Session[i]);
    if (c == '\n') {
      // Exactly one CR goes, and only directly before the LF; a CR elsewhere stays in the line.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      lines.push_back(std::move(line));
      // A moved-from string holds an unspecified value, so it is cleared before the next line is
      // collected.
      line.clear();
    } else {
      line += c;
    }
  }
  EXPECT_TRUE(line.empty()) << "the recording ends with a complete line";
  return lines;
}

TEST(DialReaderTest, RecordedAsterisk20Session) {
  const Lines lines = SessionLines();
  // Fatal on purpose: with a different recording, the positions and calls checked below would mean
  // nothing.
  ASSERT_EQ(lines.size(), 1477u);
  ASSERT_EQ(lines.front(), "Asterisk Call Manager/9.0.0");

  DialReader reader;
  FeedResult r;
  std::vector<size_t> callLines;  // where each call was completed
  for (size_t i = 0; i < lines.size(); ++i) {
    const size_t before = r.calls.size();
    if (reader.Feed(lines[i], r.calls)) ++r.iterations;
    // Notes the line whose Feed made the list grow, which ties a call to the place where it was
    // completed.
    if (r.calls.size() != before) callLines.push_back(i);
  }
  EXPECT_FALSE(reader.InBlock());
  // Only the incoming call's DialBegin; not the Originate's (no Channel), not DialEnd, DialState,
  // Newchannel or the VarSet lines naming SIP/102.
  EXPECT_EQ(r.calls, (Calls{{"101", "102", "1797896180.0"}}));
  // Guards the indexing that follows: one entry here also means that r.calls has an element 0.
  ASSERT_EQ(callLines.size(), 1u);
  EXPECT_EQ(lines[callLines[0]], "");
  EXPECT_EQ(lines[callLines[0] - 1], "DialString: 102");
  EXPECT_EQ(r.iterations, static_cast<int>(lines.size()));  // no "Event: Dial" in it
  // What the session then does with it: configured 102 (and 10) raise the event, 103 does not.
  EXPECT_TRUE(dorvex::Pattern(u"102").Matches(r.calls[0].peer));
  // The pattern is searched for inside the peer rather than compared with all of it, so "10" is
  // found in "102".
  EXPECT_TRUE(dorvex::Pattern(u"10").Matches(r.calls[0].peer));
  EXPECT_FALSE(dorvex::Pattern(u"103").Matches(r.calls[0].peer));

  // A reset at any block boundary loses nothing; a reset anywhere inside the incoming call's
  // DialBegin loses exactly that call.
  std::vector<size_t> boundaries = {0};
  // A boundary is the index after an empty line. Index 0 is added by hand, and an empty last line
  // gives a boundary equal to lines.size(), with nothing left for the second half.
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].empty()) boundaries.push_back(i + 1);
  }
  for (size_t split : boundaries) {
    DialReader again;
    Calls calls = FeedAll(again, Lines(lines.begin(), lines.begin() + split)).calls;
    EXPECT_FALSE(again.InBlock()) << "boundary at line " << split;
    again.Reset();
    const Calls rest = FeedAll(again, Lines(lines.begin() + split, lines.end())).calls;
    calls.insert(calls.end(), rest.begin(), rest.end());
    EXPECT_EQ(calls, r.calls) << "split at line " << split;
  }
  // Walks back from the empty line that completed the call to the event line that opened its
  // block. The loop needs no lower bound because a reported call implies such a line before it.
  size_t begin = callLines[0];
  while (lines[begin] != "Event: DialBegin") --begin;
  // The first turn ends just before index at, so this runs from only the event line read to
  // everything read except the closing empty line. One further and the call would already have
  // been reported.
  for (size_t at = begin + 1; at <= callLines[0]; ++at) {
    DialReader again;
    Calls calls = FeedAll(again, Lines(lines.begin(), lines.begin() + at)).calls;
    again.Reset();
    const Calls rest = FeedAll(again, Lines(lines.begin() + at, lines.end())).calls;
    calls.insert(calls.end(), rest.begin(), rest.end());
    EXPECT_EQ(calls, Calls{}) << "reset before line " << at;
  }
}

TEST(DialReaderTest, MixedStreamOfOldAndNewDialEvents) {
  // An "Event: Dial" block straight after a DialBegin's empty line, and the other way round.
  const Lines stream = Concat(
      {DialBeginBlock({"Channel: SIP/101-1", "CallerIDNum: 101", "DestChannel: SIP/102-1"}),
       DialBlock("Destination: SIP/202-1", "CallerID: 201"),
       DialBeginBlock({"Channel: PJSIP/301-1", "CallerIDNum: 301", "DestChannel: PJSIP/302-1"}),
       {"Event: DialEnd", "DestChannel: SIP/102-1", "DialStatus: ANSWER", ""}});
  const FeedResult r = FeedAll(stream);
  EXPECT_EQ(r.calls, (Calls{{"101", "102"}, {"201", "202"}, {"301", "302"}}));
  // Five lines for each DialBegin block, one iteration for the whole Dial block and four lines of
  // DialEnd, which names a DestChannel but yields no call.
  EXPECT_EQ(r.iterations, 5 + 1 + 5 + 4);
}

}  // namespace
