// One tool as the protocol server advertises it: name, texts, the JSON
// Schema of its arguments and whether it only reads.
#pragma once

#include <memory>
#include <string>

#include "mcp/mcp_json.h"

namespace tarnik::qor::mcp {

struct McpTool {
  std::string Name;
  std::string Title;
  std::string Description;
  // Shared and never changed once built; two tools are equal only when
  // they hold the same schema object.
  std::shared_ptr<const Json> InputSchema;
  bool ReadOnly = true;

  bool operator==(const McpTool& other) const {
    return Name == other.Name && Title == other.Title && Description == other.Description &&
           InputSchema == other.InputSchema && ReadOnly == other.ReadOnly;
  }
  // "McpTool { Name = ..., Title = ..., Description = ..., InputSchema = <json>, ReadOnly = True }"
  std::string ToString() const;
};

}  // namespace tarnik::qor::mcp
