#include "support/journal_json.h"

#include "tools/console_host/journal_lines.h"

namespace dorvex::test {

bool ParseJsonRecords(std::string_view json, std::vector<JsonRecord>& records, std::string* error) {
  records.clear();
  std::vector<console::JournalRecord> read;
  std::string why;
  if (!console::ReadJournalRecords(json, &read, &why)) {
    if (error) *error = why;
    return false;
  }
  for (console::JournalRecord& record : read) {
    JsonRecord& out = records.emplace_back();
    for (auto& [key, value] : record.fields) out.emplace(std::move(key), std::move(value));
  }
  return true;
}

}  // namespace dorvex::test
