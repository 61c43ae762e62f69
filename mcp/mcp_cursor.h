// Continuation cursors: the tool name and the arguments of the next call,
// as compact JSON in URL-safe Base64. A cursor carries no secret and no
// signature; following one repeats an ordinary call of the named tool with
// every check of that tool.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "mcp/mcp_json.h"
#include "mcp/mcp_tool.h"

namespace tarnik::qor::mcp {

class McpCursor {
 public:
  // Longest cursor text that is decoded.
  static constexpr size_t kMaxLength = 4'194'304;

  struct Decoded {
    std::string Tool;
    Json Args;
  };

  // The continuation tool as advertised.
  static McpTool Tool(const std::string& name, const std::string& envelope_key);

  static std::string Encode(const std::string& tool, const Json& args);
  static std::optional<Decoded> Decode(const std::string& text);
  // Adds "nextCursor" to the answer: the call's arguments with the given
  // members set to their values.
  static void Attach(Json& answer, const std::string& tool, const Json& args,
                     const std::vector<std::pair<std::string, int64_t>>& values);
  // Follows the call's "cursor" when it decodes and names one of the
  // allowed tools: the answer of that call; nothing otherwise.
  static std::optional<Json> Follow(const Json& args, const std::vector<std::string>& allowed,
                                    const std::function<Json(const std::string&, const Json&)>& call);
};

}  // namespace tarnik::qor::mcp
