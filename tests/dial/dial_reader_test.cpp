#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "dial/session_fixture.h"
#include "platform/text.h"
#include "telephony/DialReader.h"
#include "telephony/MatchesPattern.h"

namespace dorvex {
// Readable failures: gtest has no printer for UTF-16 text.
void PrintTo(const DialCall& call, std::ostream* os) {
  *os << "{caller \"" << ToUtf8(call.caller) << "\", peer \"" << ToUtf8(call.peer) << "\"";
  if (!call.linkedid.empty()) *os << ", linkedid \"" << ToUtf8(call.linkedid) << "\"";
  *os << "}";
}
}  // namespace dorvex

namespace {

using dorvex::DialCall;
using dorvex::DialReader;
using Lines = std::vector<std::u16string>;
using Calls = std::vector<DialCall>;

struct FeedResult {
  Calls calls;
  // Counts the lines for which Feed() returned true, which can be fewer than the lines fed: a
  // whole Dial block adds just one.
  int iterations = 0;
};

// The reader belongs to the caller, so a block left open by one call goes on in the next. The
// calls returned are only those completed by these lines.
FeedResult FeedAll(DialReader& reader, const Lines& lines) {
  FeedResult r;
  for (const auto& line : lines) {
    if (reader.Feed(line, r.calls)) ++r.iterations;
  }
  return r;
}

// Starts from a fresh reader and needs a stream of whole blocks. A block still open at the end
// fails the test, as its call would be missing without notice.
FeedResult FeedAll(const Lines& lines) {
  DialReader reader;
  FeedResult r = FeedAll(reader, lines);
  EXPECT_FALSE(reader.InBlock()) << "stream ends inside a block";
  return r;
}

Lines Concat(std::initializer_list<Lines> parts) {
  Lines out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// An "Event: Dial" block with the given lines 4 and 5.
Lines DialBlock(std::u16string line4, std::u16string line5) {
  return {u"Event: Dial", u"Privilege: call,all", u"Source: SIP/101-00000001", std::move(line4),
          std::move(line5)};
}

// ---------------------------------------------------------------------------------------------
// "Event: Dial": five fixed lines, fields cut by count.

struct DialCase {
  const char* name;
  std::u16string line4;
  std::u16string line5;
  Calls expected;
};

TEST(DialReaderTest, DialBlockShapes) {
  const DialCase cases[] = {
      {"shape A", u"Destination: SIP/102-00000002", u"CallerID: 101", {{u"101", u"102"}}},
      {"shape B",
       u"Channel: SIP/101-00000001",
       u"Destination: SIP/102-00000002",
       {{u"101", u"102"}}},
      {"A: peer without dash stays whole",
       u"Destination: SIP/102",
       u"CallerID: 101",
       {{u"101", u"102"}}},
      {"A: caller is not cut",
       u"Destination: SIP/102-00000002",
       u"CallerID: 101-2",
       {{u"101-2", u"102"}}},
      {"A: cut at the first dash only", u"Destination: SIP/1-2-3", u"CallerID: 7", {{u"7", u"1"}}},
      {"A: line 4 shorter than 17 gives an empty peer",
       u"Destination: SIP",
       u"CallerID: 101",
       {{u"101", u""}}},
      {"A: exactly 17 characters gives an empty peer",
       u"Destination: SIP/",
       u"CallerID: 101",
       {{u"101", u""}}},
      {"A: line 5 shorter than 10 gives an empty caller",
       u"Destination: SIP/102-1",
       u"CallerID:",
       {{u"", u"102"}}},
      {"A: characters dropped by count, whatever they are",
       u"xDestination: IAX2/102-9",
       u"  CallerID: 101",
       {{u": 101", u"2/102"}}},
      {"A: field names anywhere in the line",
       u"Foo Destination: SIP/102",
       u"CallerID: 101",
       {{u"101", u"SIP/102"}}},
      {"B: caller and peer both cut",
       u"Channel: SIP/101",
       u"Destination: SIP/102",
       {{u"101", u"102"}}},
      {"B: line 4 shorter than 13 gives an empty caller",
       u"Channel: SIP",
       u"Destination: SIP/102-1",
       {{u"", u"102"}}},
      // A: caller is line 5 less 10, uncut; peer is line 4 less 17, cut. B: caller is line 4 less
      // 13, cut; peer is line 5 less 17, cut.
      {"both shapes: two calls, A first",
       u"Destination: SIP/102-1 Channel:",
       u"CallerID: 101 Destination: SIP/555-1",
       {{u"101 Destination: SIP/555-1", u"102"}, {u"SIP/102", u"tination: SIP/555"}}},
      {"no shape: names in the wrong lines", u"CallerID: 101", u"Destination: SIP/102-1", {}},
      {"no shape: letter case of the field name", u"destination: SIP/102-1", u"CallerID: 101", {}},
      {"no shape: callerid in other case", u"Destination: SIP/102-1", u"CallerId: 101", {}},
      {"no shape: channel in other case", u"channel: SIP/101-1", u"Destination: SIP/102-1", {}},
      {"no shape: empty lines", u"", u"", {}},
  };
  for (const DialCase& c : cases) {
    SCOPED_TRACE(c.name);
    DialReader reader;
    const Lines block = DialBlock(c.line4, c.line5);
    Calls calls;
    for (size_t i = 0; i < block.size(); ++i) {
      EXPECT_EQ(reader.Feed(block[i], calls), i == 0) << "line " << i + 1;
      EXPECT_EQ(reader.InBlock(), i + 1 < block.size()) << "line " << i + 1;
      if (i + 1 < block.size()) {
        EXPECT_TRUE(calls.empty()) << "a call before the block is complete, line " << i + 1;
      }
    }
    EXPECT_EQ(calls, c.expected);
  }
}

TEST(DialReaderTest, OnlyTheExactEventLineStartsADialBlock) {
  const Lines shapeA_rest = {u"a", u"b", u"Destination: SIP/102-1", u"CallerID: 101"};
  for (const std::u16string first :
       {u"Event: Dial ", u"event: dial", u"EVENT: DIAL", u" Event: Dial", u"Event: Dial\r",
        u"Event:Dial", u"Event: Dia", u"Event: DialEnd", u"Event: DialState"}) {
    SCOPED_TRACE(dorvex::ToUtf8(first));
    const FeedResult r = FeedAll(Concat({{first}, shapeA_rest}));
    EXPECT_TRUE(r.calls.empty());
    EXPECT_EQ(r.iterations, 5);  // every line an iteration of its own
  }
}

TEST(DialReaderTest, LinesTwoToFiveAreTakenWhateverTheyHold) {
  // An "Event: Dial" among lines 2-5 starts nothing; the block after the first one is read
  // from the line after the first block's line 5.
  const Lines lines = {u"Event: Dial",
                       u"Event: Dial",
                       u"Event: Dial",
                       u"Destination: SIP/102-1",
                       u"CallerID: 101",
                       u"Event: Dial",
                       u"",
                       u"Event: DialBegin",
                       u"Channel: SIP/103-1",
                       u"Destination: SIP/104-1"};
  const FeedResult r = FeedAll(lines);
  EXPECT_EQ(r.calls, (Calls{{u"101", u"102"}, {u"103", u"104"}}));
  EXPECT_EQ(r.iterations, 2);
}

TEST(DialReaderTest, IterationsCountOneForADialBlockAndOnePerOtherLine) {
  const Lines lines = Concat({{u"Response: Success", u"Message: Authentication accepted", u""},
                              DialBlock(u"Destination: SIP/102-1", u"CallerID: 101"),
                              {u""},
                              DialBlock(u"Channel: SIP/201-1", u"Destination: SIP/202-1"),
                              {u"", u"Event: Hangup", u"Channel: SIP/101-1", u""}});
  const FeedResult r = FeedAll(lines);
  EXPECT_EQ(r.calls, (Calls{{u"101", u"102"}, {u"201", u"202"}}));
  EXPECT_EQ(r.iterations, 3 + 1 + 1 + 1 + 4);
}

TEST(DialReaderTest, BlockSplitAcrossTicksIsReportedOnceAndResetDropsIt) {
  const Lines stream = Concat({{u"Event: Newstate", u""},
                               DialBlock(u"Destination: SIP/102-1", u"CallerID: 101"),
                               {u""},
                               DialBlock(u"Channel: SIP/201-1", u"Destination: SIP/202-1"),
                               {u""}});
  const Calls all = {{u"101", u"102"}, {u"201", u"202"}};
  // Every split into two ticks, each with its own list of calls, as the watcher does it.
  for (size_t split = 0; split <= stream.size(); ++split) {
    SCOPED_TRACE("split before line " + std::to_string(split));
    DialReader reader;
    FeedResult first = FeedAll(reader, Lines(stream.begin(), stream.begin() + split));
    FeedResult second = FeedAll(reader, Lines(stream.begin() + split, stream.end()));
    Calls calls = first.calls;
    calls.insert(calls.end(), second.calls.begin(), second.calls.end());
    EXPECT_EQ(calls, all);
    EXPECT_EQ(first.iterations + second.iterations, 6);
  }
  // A reset (connection reopened) inside a block drops that block, and only that one.
  const size_t firstBlock = 2;  // "Event: Dial" of the first block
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
    EXPECT_EQ(second.calls, (Calls{{u"201", u"202"}}));
  }
}

// ---------------------------------------------------------------------------------------------
// "Event: DialBegin" (Asterisk 12 and later): headers by name, up to the empty line.

Lines DialBeginBlock(Lines headers) {
  Lines out = {u"Event: DialBegin"};
  out.insert(out.end(), headers.begin(), headers.end());
  out.push_back(u"");
  return out;
}

struct DialBeginCase {
  const char* name;
  // Without the event line and the empty line, which DialBeginBlock adds.
  Lines headers;
  Calls expected;
};

TEST(DialReaderTest, DialBeginBlocks) {
  const DialBeginCase cases[] = {
      {"SIP",
       {u"Privilege: call,all", u"Channel: SIP/101-00000000", u"CallerIDNum: 101",
        u"DestChannel: SIP/102-00000001", u"DialString: 102"},
       {{u"101", u"102"}}},
      {"PJSIP",
       {u"Channel: PJSIP/101-00000000", u"CallerIDNum: 101", u"DestChannel: PJSIP/102-00000002"},
       {{u"101", u"102"}}},
      {"Local channel keeps its context",
       {u"Channel: PJSIP/101-00000000", u"CallerIDNum: 101", u"DestChannel: Local/102@ctx-0000;1"},
       {{u"101", u"102@ctx"}}},
      {"other order and letter case",
       {u"destchannel: SIP/102-00000001", u"CALLERIDNUM: 101", u"Privilege: call,all",
        u"cHaNnEl: SIP/101-00000000"},
       {{u"101", u"102"}}},
      {"first occurrence of a name wins",
       {u"Channel: SIP/101-1", u"CallerIDNum: 101", u"DestChannel: SIP/102-1", u"CallerIDNum: 999",
        u"DestChannel: SIP/999-1"},
       {{u"101", u"102"}}},
      {"Dest* headers are not the caller's",
       {u"DestCallerIDNum: 2002", u"Channel: SIP/101-1", u"DestChannel: SIP/102-1",
        u"CallerIDNum: 101"},
       {{u"101", u"102"}}},
      {"caller as it stands, peer without slash or dash",
       {u"Channel: x", u"CallerIDNum: +7 495-1", u"DestChannel: 102"},
       {{u"+7 495-1", u"102"}}},
      {"empty values", {u"Channel: ", u"CallerIDNum: ", u"DestChannel: "}, {{u"", u""}}},
      {"value after the first colon-blank",
       {u"Channel: SIP/1", u"CallerIDNum: 1: 2", u"DestChannel: SIP/a: b-c"},
       {{u"1: 2", u"a: b"}}},
      {"lines without colon-blank are ignored",
       {u"Channel:SIP/101-1", u"CallerIDNum:101", u"DestChannel: SIP/102-1", u"garbage",
        u"CallerIDNum: 101"},
       {}},
      {"no Channel: the exchange's own leg of an Originate",
       {u"Privilege: call,all", u"DestChannel: SIP/102-00000002", u"DestCallerIDNum: 102",
        u"CallerIDNum: 102"},
       {}},
      {"DestChannel is not Channel",
       {u"DestChannel: SIP/102-1", u"CallerIDNum: 101", u"ChannelState: 4"},
       {}},
      {"no DestChannel", {u"Channel: SIP/101-1", u"CallerIDNum: 101"}, {}},
      {"no CallerIDNum",
       {u"Channel: SIP/101-1", u"CallerIDName: Operator", u"DestChannel: SIP/102-1"},
       {}},
      {"an Event: Dial line is just a header",
       {u"Event: Dial", u"Channel: SIP/101-1", u"Destination: SIP/555-1", u"CallerID: 555",
        u"CallerIDNum: 101", u"DestChannel: SIP/102-1"},
       {{u"101", u"102"}}},
  };
  for (const DialBeginCase& c : cases) {
    SCOPED_TRACE(c.name);
    DialReader reader;
    const Lines block = DialBeginBlock(c.headers);
    Calls calls;
    for (size_t i = 0; i < block.size(); ++i) {
      EXPECT_TRUE(reader.Feed(block[i], calls)) << "line " << i + 1;
      EXPECT_EQ(reader.InBlock(), i + 1 < block.size()) << "line " << i + 1;
      if (i + 1 < block.size()) {
        EXPECT_TRUE(calls.empty()) << "line " << i + 1;
      }
    }
    EXPECT_EQ(calls, c.expected);
  }
}

TEST(DialReaderTest, OtherEventsYieldNothing) {
  const Lines headers = {u"Channel: SIP/101-1", u"CallerIDNum: 101", u"DestChannel: SIP/102-1"};
  for (const std::u16string first :
       {u"Event: DialEnd", u"Event: DialState", u"Event: Newchannel", u"Event: Dialbegin",
        u"event: DialBegin", u"Event: DialBegin ", u"Response: Success"}) {
    SCOPED_TRACE(dorvex::ToUtf8(first));
    const FeedResult r = FeedAll(Concat({{first}, headers, {u""}}));
    EXPECT_TRUE(r.calls.empty());
    EXPECT_EQ(r.iterations, 5);
  }
}

TEST(DialReaderTest, OversizedDialBeginIsDroppedAndTheNextBlockRead) {
  auto block = [](size_t headerLines) {
    // headerLines counts the "Event: DialBegin" line; the fields come first, so only the size
    // can make the block fail.
    Lines headers = {u"Channel: SIP/101-1", u"CallerIDNum: 101", u"DestChannel: SIP/102-1"};
    for (size_t i = headers.size() + 1; i < headerLines; ++i) headers.push_back(u"Filler: x");
    Lines out = DialBeginBlock(headers);
    EXPECT_EQ(out.size(), headerLines + 1);
    return out;
  };
  const Calls one = {{u"101", u"102"}};
  EXPECT_EQ(FeedAll(block(DialReader::kMaxHeaderLines)).calls, one);
  EXPECT_EQ(FeedAll(block(DialReader::kMaxHeaderLines + 1)).calls, Calls{});

  // While an oversized block is skipped, a Dial or DialBegin line inside it starts nothing;
  // the block after its empty line is read.
  Lines big = block(200);
  big.insert(
      big.begin() + 150,
      DialBeginBlock({u"Channel: SIP/7-1", u"CallerIDNum: 7", u"DestChannel: SIP/8-1"}).front());
  big.insert(big.begin() + 160, u"Event: Dial");
  const Lines stream = Concat({big, DialBeginBlock({u"Channel: SIP/301-1", u"CallerIDNum: 301",
                                                    u"DestChannel: SIP/302-1"})});
  const FeedResult r = FeedAll(stream);
  EXPECT_EQ(r.calls, (Calls{{u"301", u"302"}}));
  EXPECT_EQ(r.iterations, static_cast<int>(stream.size()));
}

// ---------------------------------------------------------------------------------------------
// The recorded Asterisk 20 session, line by line as the connection hands it over.

Lines SessionLines() {
  // LF ends a line and one CR before it is dropped; the exchange speaks US-ASCII.
  Lines lines;
  std::u16string line;
  for (size_t i = 0; i < kAsterisk20SessionSize; ++i) {
    const char16_t c = kAsterisk20Session[i];
    if (c == u'\n') {
      if (!line.empty() && line.back() == u'\r') line.pop_back();
      lines.push_back(std::move(line));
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
  ASSERT_EQ(lines.size(), 1477u);
  ASSERT_EQ(lines.front(), u"Asterisk Call Manager/9.0.0");

  DialReader reader;
  FeedResult r;
  std::vector<size_t> callLines;  // where each call was completed
  for (size_t i = 0; i < lines.size(); ++i) {
    const size_t before = r.calls.size();
    if (reader.Feed(lines[i], r.calls)) ++r.iterations;
    if (r.calls.size() != before) callLines.push_back(i);
  }
  EXPECT_FALSE(reader.InBlock());
  // Only the incoming call's DialBegin; not the Originate's (no Channel), not DialEnd, DialState,
  // Newchannel or the VarSet lines naming SIP/102.
  EXPECT_EQ(r.calls, (Calls{{u"101", u"102", u"1797896180.0"}}));
  ASSERT_EQ(callLines.size(), 1u);
  EXPECT_EQ(lines[callLines[0]], u"");
  EXPECT_EQ(lines[callLines[0] - 1], u"DialString: 102");
  EXPECT_EQ(r.iterations, static_cast<int>(lines.size()));  // no "Event: Dial" in it
  // What the watcher then does with it: configured 102 (and 10) raise the event, 103 does not.
  EXPECT_TRUE(MatchesPattern(r.calls[0].peer, u"102"));
  EXPECT_TRUE(MatchesPattern(r.calls[0].peer, u"10"));
  EXPECT_FALSE(MatchesPattern(r.calls[0].peer, u"103"));

  // A reset at any block boundary loses nothing; a reset anywhere inside the incoming call's
  // DialBegin loses exactly that call.
  std::vector<size_t> boundaries = {0};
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
  size_t begin = callLines[0];
  while (lines[begin] != u"Event: DialBegin") --begin;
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
      {DialBeginBlock({u"Channel: SIP/101-1", u"CallerIDNum: 101", u"DestChannel: SIP/102-1"}),
       DialBlock(u"Destination: SIP/202-1", u"CallerID: 201"),
       DialBeginBlock({u"Channel: PJSIP/301-1", u"CallerIDNum: 301", u"DestChannel: PJSIP/302-1"}),
       {u"Event: DialEnd", u"DestChannel: SIP/102-1", u"DialStatus: ANSWER", u""}});
  const FeedResult r = FeedAll(stream);
  EXPECT_EQ(r.calls, (Calls{{u"101", u"102"}, {u"201", u"202"}, {u"301", u"302"}}));
  EXPECT_EQ(r.iterations, 5 + 1 + 5 + 4);
}

}  // namespace
