// The call journal as the console host shows it: the JSON array that TakeCallRecords returns,
// read into records, and one readable line per record, e.g.
//   102 incoming from 101: answered, rang 1.0 s, talked 2.0 s, cause 16 Normal Clearing
// Only what the records hold is read: flat objects of strings, numbers, true, false and null
// (read as ""), each key once. Strict: anything else, or text after the array, fails; the tests
// read the component's output with it too.
#pragma once
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dorvex::console {

struct JournalRecord {
  std::vector<std::pair<std::string, std::string>> fields;  // in order; strings unescaped
  std::string json;                                         // the object as it came
  // The value of `key`, or empty.
  std::string Get(std::string_view key) const;
};

// False (with `error` saying where) when `json` is not an array of such objects.
bool ReadJournalRecords(std::string_view json, std::vector<JournalRecord>* records,
                        std::string* error);

// "102 incoming from 101 (Bob): ringing" (the name when it is not the number; the request id
// of a call asked for through Call after it: "101 outgoing to 5550100, request 7: answered"); an
// ended call gives its outcome and what the record says of it: the ring and talk times, the hang-up
// cause, a transfer. In Russian ("102 входящий от 101: пропущен (missed), звонил 3.0 с") the
// outcome keeps the record's own word beside it, as the guides name it.
std::string DescribeJournalRecord(const JournalRecord& record, bool russian = false);

}  // namespace dorvex::console
