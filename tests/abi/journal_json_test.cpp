// The journal's one JSON reader, as the console host and the tests use it: it reads every
// record of the array in order, and it is strict, so that a check made with it can fail.
#include "tools/journal_json/journal_json.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace dorvex::journal {
namespace {

TEST(JournalJson, ReadsEveryRecordOfTheArrayInOrderAndNoneFromAnEmptyOne) {
  std::vector<JsonRecord> records;
  std::string error;
  ASSERT_TRUE(ReadJsonRecords("[]", &records, &error));
  EXPECT_TRUE(records.empty());
  const std::string ringing =
      R"({"call":"1767139200.0","event":"ringing","direction":"incoming","number":"101",)"
      R"("name":"","extension":"102","time":"2026-12-30T23:59:58.121Z","request":""})";
  const std::string ended =
      R"({"call":"1767139200.0","event":"ended","direction":"incoming","number":"101",)"
      R"("name":"","extension":"102","request":"","outcome":"missed","ringSeconds":3.04,)"
      R"("talkSeconds":0,"cause":127,"causeText":"Interworking, unspecified",)"
      R"("transferredTo":"","time":"2026-12-30T23:59:59.123Z"})";
  ASSERT_TRUE(ReadJsonRecords("[" + ringing + ",\r\n " + ended + "]", &records, &error)) << error;
  ASSERT_EQ(2u, records.size());
  EXPECT_EQ("ringing", records[0].Get("event"));
  EXPECT_EQ("ended", records[1].Get("event"));
  EXPECT_EQ("1767139200.0", records[1].Get("call"));
  EXPECT_EQ("127", records[1].Get("cause"));
  EXPECT_EQ(JsonField::Kind::kNumber, records[1].Find("cause")->kind);
  EXPECT_EQ(JsonField::Kind::kString, records[1].Find("call")->kind);
  EXPECT_EQ("", records[1].Get("absent"));
  EXPECT_EQ(nullptr, records[1].Find("absent"));
  EXPECT_EQ(14u, records[1].fields.size());
  EXPECT_EQ("time", records[1].fields.back().key) << "in the order they came";
  EXPECT_EQ(ended, records[1].json);
}

TEST(JournalJson, ReadsWhatJsonAllowsInAString) {
  JsonRecord record;
  std::string error;
  ASSERT_TRUE(ReadJsonRecord(
      R"({"a":"\u0418\ud83d\udcde \"q\" \\ \/\b\f\n\r\t","b":-0.5e3,"c":true,"d":null,"e":"Ива"})",
      &record, &error))
      << error;
  EXPECT_EQ("\xD0\x98\xF0\x9F\x93\x9E \"q\" \\ /\b\f\n\r\t", record.Get("a"));
  EXPECT_EQ("-0.5e3", record.Get("b"));
  EXPECT_EQ(JsonField::Kind::kTrue, record.Find("c")->kind);
  EXPECT_EQ(JsonField::Kind::kNull, record.Find("d")->kind);
  EXPECT_EQ("Ива", record.Get("e"));
}

TEST(JournalJson, RefusesWhatIsNotAnArrayOfFlatRecords) {
  const char* bad[] = {
      "",
      "{}",
      "[",
      "[{}",
      R"([{"a":1},])",
      R"([{"a":1}] x)",
      R"([{"a" 1}])",
      R"([{"a":"unterminated}])",
      R"([{"a":[1]}])",
      R"([{"a":{"b":1}}])",
      R"([{"a":"\x"}])",
      R"([{"a":"\ud83d"}])",
      "[{\"a\":\"new\nline\"}]",
      R"([{"a":}])",
      R"([{"a":1,"b":2,"a":3}])",  // one key twice
  };
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    std::vector<JsonRecord> records{JsonRecord{}};
    std::string error;
    EXPECT_FALSE(ReadJsonRecords(text, &records, &error));
    EXPECT_FALSE(error.empty());
    EXPECT_TRUE(records.empty());
  }
}

TEST(JournalJson, RefusesAnObjectJsonForbids) {
  for (const char* bad : {R"({"a":"x)", "{\"a\":\"\x01\"}", R"({"a":"\x"})", "{\"a\":\"\xC0\xAF\"}",
                          "{\"a\":\"\xED\xA0\x80\"}", "{\"a\":\"\xF4\x90\x80\x80\"}",
                          "{\"a\":\"\xD0\"}", R"({"a":1.})", R"({"a":01})", R"({"a":+1})",
                          R"({"a":1e})", R"({"a":"b",})", R"({"a":"b"} x)", R"({"a":"\ud800"})",
                          R"({"a":"\udc00"})", R"({"a":"b","a":"c"})", R"([{"a":"b"}])"}) {
    SCOPED_TRACE(bad);
    JsonRecord record;
    std::string error;
    EXPECT_FALSE(ReadJsonRecord(bad, &record, &error));
    EXPECT_FALSE(error.empty());
    EXPECT_TRUE(record.fields.empty());
  }
}

}  // namespace
}  // namespace dorvex::journal
