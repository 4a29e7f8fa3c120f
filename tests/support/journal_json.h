// The journal's JSON as the tests compare it, read by the journal's one strict reader
// (tools/journal_json): each record's keys with their values as text.
#pragma once
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace dorvex::test {

// One record: each key with its value as text (a string unescaped, a number as written).
using JsonRecord = std::map<std::string, std::string>;

// False, with `error` saying where, for text that is not such an array.
bool ParseJsonRecords(std::string_view json, std::vector<JsonRecord>& records, std::string* error);

}  // namespace dorvex::test
