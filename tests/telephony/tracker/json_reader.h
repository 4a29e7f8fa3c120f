// A record of the journal read by its one strict reader (tools/journal_json) as the tracker's
// tests compare it: one object of string and number values, nothing else.
#pragma once
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace dorvex::testing {

using JsonValue = std::variant<std::string, double>;
using JsonObject = std::map<std::string, JsonValue>;

// The object, or nullopt when `text` is not exactly one such object. Numbers keep their text in
// `number_texts` when given.
std::optional<JsonObject> ReadJsonObject(
    std::string_view text, std::map<std::string, std::string>* number_texts = nullptr);

}  // namespace dorvex::testing
