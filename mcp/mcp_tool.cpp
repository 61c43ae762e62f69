/*
 * Builds the text form of a tool, leaving the schema part empty when InputSchema is null.
 */
#include "mcp/mcp_tool.h"

namespace tarnik::qor::mcp {

std::string McpTool::ToString() const {
  return "McpTool { Name = " + Name + ", Title = " + Title + ", Description = " + Description +
         ", InputSchema = " + (InputSchema ? SerializeJson(*InputSchema) : std::string()) +
         ", ReadOnly = " + (ReadOnly ? "True" : "False") + " }";
}

}  // namespace tarnik::qor::mcp
