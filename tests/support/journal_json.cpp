/*
 * Turns the strict reader's records into maps, so that tests compare them without regard to field
 * order.
 */
#include "support/journal_json.h"

#include "tools/journal_json/journal_json.h"

namespace dorvex::test {

bool ParseJsonRecords(std::string_view json, std::vector<JsonRecord>& records, std::string* error) {
  records.clear();
  std::vector<journal::JsonRecord> read;
  if (!journal::ReadJsonRecords(json, &read, error)) return false;
  for (journal::JsonRecord& record : read) {
    JsonRecord& out = records.emplace_back();
    // For a repeated key, emplace keeps the first value.
    for (journal::JsonField& field : record.fields)
      out.emplace(std::move(field.key), std::move(field.value));
  }
  return true;
}

}  // namespace dorvex::test
