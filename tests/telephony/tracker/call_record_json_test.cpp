// A record as JSON: exactly the journal's keys, every string escaped so that any JSON reader
// takes it, and the text of a well-formed name read back unchanged.
#include <gtest/gtest.h>

#include <string>

#include "telephony/CallTracker.h"
#include "telephony/tracker/json_reader.h"

namespace dorvex {
namespace {

using testing::JsonObject;
using testing::ReadJsonObject;

CallRecord Ended(std::string name) {
  CallRecord record;
  record.call = "1798672543.0";
  record.event = CallRecord::Event::kEnded;
  record.direction = CallRecord::Direction::kIncoming;
  record.number = "+7 (495) 123-45-67";
  record.name = std::move(name);
  record.extension = "102";
  record.utc_ms = 1798675199123;  // 2026-12-30T23:59:59.123Z
  record.request = "req-1";
  record.outcome = CallRecord::Outcome::kAnsweredElsewhere;
  record.ring = Millis(1002);
  record.talk = Millis(0);
  record.cause = 26;
  record.cause_text = "Answered elsewhere";
  record.transferred_to = "";
  return record;
}

TEST(CallRecordJson, AnEndedRecordHasExactlyItsKeysInOrder) {
  EXPECT_EQ(Ended("Ivan").ToJson(),
            R"({"call":"1798672543.0","event":"ended","direction":"incoming",)"
            R"("number":"+7 (495) 123-45-67","name":"Ivan","extension":"102",)"
            R"("time":"2026-12-30T23:59:59.123Z","request":"req-1","outcome":"answeredElsewhere",)"
            R"("ringSeconds":1.002,"talkSeconds":0.000,"cause":26,)"
            R"("causeText":"Answered elsewhere","transferredTo":""})");
  CallRecord ringing = Ended("");
  ringing.event = CallRecord::Event::kRinging;
  ringing.direction = CallRecord::Direction::kOutgoing;
  EXPECT_EQ(ringing.ToJson(), R"({"call":"1798672543.0","event":"ringing","direction":"outgoing",)"
                              R"("number":"+7 (495) 123-45-67","name":"","extension":"102",)"
                              R"("time":"2026-12-30T23:59:59.123Z","request":"req-1"})");
}

// A record is written into room reserved for its longest form: short and long texts, each
// byte escaped to six or kept, come out the same, appended after what the string held.
TEST(CallRecordJson, LongAndEscapedTextsAreWrittenWholeAfterWhatTheStringHeld) {
  struct Case {
    const char* what;
    std::string unit;     // the name is this many times over
    std::string escaped;  // one unit as JSON writes it
    size_t times;
  };
  const Case cases[] = {
      {"short plain", "Ivan", "Ivan", 1},
      {"long plain", "x", "x", 5000},
      {"control bytes, six each", "\x01", "\\u0001", 600},
      {"quotes and backslashes", "\"\\", "\\\"\\\\", 400},
      {"ill-formed bytes, six each", "\xFF", "\\ufffd", 700},
      {"Cyrillic kept", "Ж", "Ж", 900},
  };
  const std::string prefix = R"({"call":"1798672543.0","event":"ended","direction":"incoming",)"
                             R"("number":"+7 (495) 123-45-67","name":")";
  const std::string suffix =
      R"(","extension":"102",)"
      R"("time":"2026-12-30T23:59:59.123Z","request":"req-1","outcome":"answeredElsewhere",)"
      R"("ringSeconds":1.002,"talkSeconds":0.000,"cause":26,)"
      R"("causeText":"Answered elsewhere","transferredTo":""})";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string name, escaped;
    for (size_t i = 0; i < c.times; ++i) {
      name += c.unit;
      escaped += c.escaped;
    }
    const std::string expected = prefix + escaped + suffix;
    EXPECT_EQ(Ended(name).ToJson(), expected);
    std::string out = "[";
    Ended(name).AppendJson(out);
    out += ',';
    Ended(name).AppendJson(out);
    EXPECT_EQ(out, "[" + expected + "," + expected);
    std::string text = "x";
    AppendJsonString(text, name);
    EXPECT_EQ(text, "x\"" + escaped + "\"");
  }
}

TEST(CallRecordJson, TimesAndDurations) {
  struct Case {
    int64_t utc_ms;
    const char* text;
  };
  for (const Case& c :
       {Case{0, "1970-01-01T00:00:00.000Z"}, Case{951782400000, "2000-02-29T00:00:00.000Z"},
        Case{1798761599999, "2026-12-31T23:59:59.999Z"},
        Case{4102444800001, "2100-01-01T00:00:00.001Z"},
        Case{253402300799999, "9999-12-31T23:59:59.999Z"},
        Case{253402300800000, "10000-01-01T00:00:00.000Z"}})
    EXPECT_EQ(UtcText(c.utc_ms), c.text);
  CallRecord record = Ended("");
  for (const auto& [ms, text] : std::initializer_list<std::pair<int64_t, const char*>>{
           {0, "0.000"}, {7, "0.007"}, {1002, "1.002"}, {43200000, "43200.000"}}) {
    record.talk = Millis(ms);
    std::map<std::string, std::string> numbers;
    ASSERT_TRUE(ReadJsonObject(record.ToJson(), &numbers));
    EXPECT_EQ(numbers.at("talkSeconds"), text);
  }
}

TEST(CallRecordJson, NamesParseAndReadBackWhateverTheyHold) {
  struct Case {
    const char* what;
    std::string name;
    std::string read_back;  // what a JSON reader gives back
  };
  const Case cases[] = {
      {"quotes", R"(Ivan "The Boss")", R"(Ivan "The Boss")"},
      {"backslash", R"(C:\calls\ and \u0041)", R"(C:\calls\ and \u0041)"},
      {"control characters",
       std::string("a\x01\x1f\t\n\r\b\f\x7f"
                   "b",
                   11),
       std::string("a\x01\x1f\t\n\r\b\f\x7f"
                   "b",
                   11)},
      {"a NUL byte", std::string("a\0b", 3), std::string("a\0b", 3)},
      {"Cyrillic", "Иван Петров", "Иван Петров"},
      {"four-byte UTF-8", "\xF0\x9F\x93\x9E", "\xF0\x9F\x93\x9E"},
      {"a lone continuation byte",
       "ab\x80"
       "c",
       "ab\xEF\xBF\xBD"
       "c"},
      {"Latin-1 bytes", "Jos\xE9", "Jos\xEF\xBF\xBD"},
      {"a cut Cyrillic letter", "Ива\xD0", "Ива\xEF\xBF\xBD"},
      {"an overlong slash", "\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"a surrogate", "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"past U+10FFFF", "\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CallRecord record = Ended(c.name);
    record.number = c.name;
    record.cause_text = c.name;
    const std::string json = record.ToJson();
    const std::optional<JsonObject> object = ReadJsonObject(json);
    ASSERT_TRUE(object.has_value()) << json;
    EXPECT_EQ(std::get<std::string>(object->at("name")), c.read_back);
    EXPECT_EQ(std::get<std::string>(object->at("number")), c.read_back);
    EXPECT_EQ(std::get<std::string>(object->at("causeText")), c.read_back);
    EXPECT_EQ(object->size(), 14u);
    for (char ch : json) EXPECT_GE(static_cast<unsigned char>(ch), 0x20) << "raw control byte";
  }
}

}  // namespace
}  // namespace dorvex
