/*
 * Converts between text and JSON values, scanning the nesting before the parser runs so that text
 * nested too deeply never becomes a value.
 */
#include "mcp/mcp_json.h"

namespace tarnik::qor::mcp {
namespace {

constexpr int kMaxDepth = 64;

// Brackets inside strings do not count.
bool NestingWithinLimit(std::string_view text) {
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      // Skips the escaped character, so \" does not end the string.
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

}  // namespace

std::optional<Json> ParseJson(std::string_view text) {
  if (!NestingWithinLimit(text)) return std::nullopt;
  // With false, a syntax error yields a discarded value instead of an exception.
  Json value = Json::parse(text, nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

std::string SerializeJson(const Json& node) {
  // The replace handler is needed because the default one throws on ill-formed UTF-8.
  return node.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}

Json JsonStrings(const std::vector<std::string>& values) {
  Json array = Json::array();
  for (const std::string& v : values) array.push_back(v);
  return array;
}

}  // namespace tarnik::qor::mcp
