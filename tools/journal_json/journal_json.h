// Reads the call journal's JSON: the array TakeCallRecords returns, or one record of it. A
// record is a flat object of strings, numbers, true, false and null, each key once. Strict as
// RFC 8259 is (well-formed UTF-8, the escapes it names, its number grammar, no control character
// in a string, nothing after the text), so what reads here reads in any conforming reader, 1C's
// own included.
//
//   std::vector<JsonRecord> records;
//   if (!ReadJsonRecords(text, &records, &error)) ...
//   records[0].Get("outcome")
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace dorvex::journal {

struct JsonField {
  enum class Kind { kString, kNumber, kTrue, kFalse, kNull };
  std::string key;
  // A string unescaped; a number as written; "true" or "false"; "" for null.
  std::string value;
  Kind kind = Kind::kString;
};

struct JsonRecord {
  std::vector<JsonField> fields;  // in the order they came
  std::string json;               // the object as it came
  // The field named `key`, or null.
  const JsonField* Find(std::string_view key) const;
  // Its value, or "" when there is no such field.
  std::string Get(std::string_view key) const;
};

// False, with `error` saying what was expected where, when `text` is not such an array.
bool ReadJsonRecords(std::string_view text, std::vector<JsonRecord>* records, std::string* error);
// The same for one object alone.
bool ReadJsonRecord(std::string_view text, JsonRecord* record, std::string* error);

}  // namespace dorvex::journal
