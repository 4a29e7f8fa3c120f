// A strict reader for the journal's JSON: one object of string and number values. It accepts
// exactly what RFC 8259 allows there (no control character in a string, well-formed UTF-8, the
// escapes it names), so a record that reads here parses in any conforming reader.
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
