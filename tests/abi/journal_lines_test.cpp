// The console host's reading of the call journal: the records TakeCallRecords returns become
// one readable line each, whatever the record holds.
#include "tools/console_host/journal_lines.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace dorvex::console {
namespace {

const std::string kEnded =
    R"({"call":"1767139200.0","event":"ended","direction":"incoming","number":"101","name":"",)"
    R"("extension":"102","time":"2026-12-30T23:59:59.123Z","request":"","outcome":"answered",)"
    R"("ringSeconds":1.002,"talkSeconds":2.001,"cause":16,"causeText":"Normal Clearing",)"
    R"("transferredTo":""})";

TEST(JournalLines, DescribesEachRecordInOneLine) {
  struct Case {
    std::string json, line;
  };
  const Case cases[] = {
      {kEnded,
       "102 incoming from 101: answered, rang 1.0 s, talked 2.0 s, cause 16 Normal Clearing"},
      {R"({"call":"1.0","event":"ringing","direction":"incoming","number":"101","name":"Bob",)"
       R"("extension":"102","time":"t","request":""})",
       "102 incoming from 101 (Bob): ringing"},
      {R"({"event":"ringing","direction":"incoming","number":"103","name":"103",)"
       R"("extension":"102"})",
       "102 incoming from 103: ringing"},
      {R"({"call":"1.0","event":"answered","direction":"outgoing","number":"5550100",)"
       R"("name":"","extension":"101","time":"t","request":"call-7"})",
       "101 outgoing to 5550100, request call-7: answered"},
      {R"({"call":"1.0","event":"ended","direction":"incoming","number":"101","name":"",)"
       R"("extension":"102","outcome":"missed","ringSeconds":3.04,"talkSeconds":0,)"
       R"("cause":127,"causeText":"Interworking, unspecified","transferredTo":""})",
       "102 incoming from 101: missed, rang 3.0 s, cause 127 Interworking, unspecified"},
      {R"({"event":"ended","direction":"incoming","number":"101","extension":"102",)"
       R"("outcome":"transferred","ringSeconds":1,"talkSeconds":2.5,"cause":16,)"
       R"("causeText":"Normal Clearing","transferredTo":"103"})",
       "102 incoming from 101: transferred, rang 1.0 s, talked 2.5 s, cause 16 Normal Clearing, "
       "transferred to 103"},
      {R"({"event":"ended","direction":"incoming","number":"101","extension":"102",)"
       R"("outcome":"unknown","ringSeconds":null,"talkSeconds":null,"cause":null,)"
       R"("causeText":"","transferredTo":""})",
       "102 incoming from 101: unknown"},
      {R"({"event":"ended","direction":"incoming","number":"101","extension":"102",)"
       R"("outcome":"unknown","ringSeconds":0.5,"talkSeconds":0,"cause":0,"causeText":"",)"
       R"("transferredTo":""})",
       "102 incoming from 101: unknown, rang 0.5 s"},
      {R"({"event":"ended","direction":"incoming","number":"101","extension":"102",)"
       R"("outcome":"noanswer","ringSeconds":4,"talkSeconds":0,"cause":0,"causeText":"Unknown",)"
       R"("transferredTo":""})",
       "102 incoming from 101: noanswer, rang 4.0 s, cause 0 Unknown"},
      // Escapes: a quote, a backslash, Cyrillic and a character beyond the 16-bit plane.
      {R"({"event":"ringing","direction":"incoming","number":"101",)"
       R"("name":"\"\u0418\u0432\u0430\u043d\" \\ \ud83d\udcde","extension":"102"})",
       "102 incoming from 101 (\"\xd0\x98\xd0\xb2\xd0\xb0\xd0\xbd\" \\ \xf0\x9f\x93\x9e): ringing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    std::vector<journal::JsonRecord> records;
    std::string error;
    ASSERT_TRUE(journal::ReadJsonRecords(" [ " + c.json + " ]\r\n", &records, &error)) << error;
    ASSERT_EQ(1u, records.size());
    EXPECT_EQ(c.line, DescribeJournalRecord(records[0]));
    EXPECT_EQ(c.json, records[0].json) << "the object as it came, for --json";
  }
}

}  // namespace
}  // namespace dorvex::console
