// The call journal as the console host shows it: the JSON array that TakeCallRecords returns,
// read by the journal's reader, and one readable line per record, e.g.
//   102 incoming from 101: answered, rang 1.0 s, talked 2.0 s, cause 16 Normal Clearing
#pragma once
#include <string>

#include "tools/journal_json/journal_json.h"

namespace dorvex::console {

// "102 incoming from 101 (Bob): ringing" (the name when it is not the number; the request id
// of a call asked for through Call after it: "101 outgoing to 5550100, request 7: answered"); an
// ended call gives its outcome and what the record says of it: the ring and talk times, the hang-up
// cause, a transfer. In Russian ("102 входящий от 101: пропущен (missed), звонил 3.0 с") the
// outcome keeps the record's own word beside it, as the guides name it.
std::string DescribeJournalRecord(const journal::JsonRecord& record, bool russian = false);

}  // namespace dorvex::console
