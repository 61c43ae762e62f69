// The JSON form every message and answer of the agent tool server uses:
// ordered objects (members keep the order they were added in) and one
// compact writer with the minimal escaping JSON requires.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tarnik::qor::mcp {

using Json = nlohmann::ordered_json;

// Compact JSON text without blanks; only the quotation mark, the reverse
// solidus and control characters are escaped, everything else (Japanese
// text, < > & ' + included) is written as UTF-8. Ill-formed UTF-8 in a
// string becomes U+FFFD.
std::string SerializeJson(const Json& node);

// Exactly one JSON value with the strict rules (no comments, no trailing
// commas) and at most 64 nested arrays or objects, so that no later walk of
// the value can run out of stack; nothing otherwise.
std::optional<Json> ParseJson(std::string_view text);

// A JSON array of the strings in order.
Json JsonStrings(const std::vector<std::string>& values);

}  // namespace tarnik::qor::mcp
