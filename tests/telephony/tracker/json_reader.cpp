#include "telephony/tracker/json_reader.h"

#include <cstdlib>

#include "tools/journal_json/journal_json.h"

namespace dorvex::testing {

std::optional<JsonObject> ReadJsonObject(std::string_view text,
                                         std::map<std::string, std::string>* number_texts) {
  journal::JsonRecord record;
  if (!journal::ReadJsonRecord(text, &record, nullptr)) return std::nullopt;
  JsonObject object;
  for (const journal::JsonField& field : record.fields) {
    switch (field.kind) {
      case journal::JsonField::Kind::kString:
        object[field.key] = field.value;
        break;
      case journal::JsonField::Kind::kNumber:
        object[field.key] = std::strtod(field.value.c_str(), nullptr);
        if (number_texts) (*number_texts)[field.key] = field.value;
        break;
      default:
        return std::nullopt;  // a record holds strings and numbers only
    }
  }
  return object;
}

}  // namespace dorvex::testing
