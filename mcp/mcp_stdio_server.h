// The transport and dispatch layer of the agent tool server: JSON-RPC 2.0
// messages, one per line, read from one descriptor and answered on another.
// It knows the protocol methods and the tool list as data and calls the two
// functions it is handed (run a tool, summarise an answer); it knows nothing
// of containers. One thread reads, handles and answers one message at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/mcp_json.h"
#include "mcp/mcp_tool.h"
#include "runtime/errors.h"

namespace tarnik::qor::mcp {

struct McpServerSettings {
  std::string Name;
  std::string Title;
  std::string Version;
  std::string Instructions;
  // The member every tool answer carries first; used for the advertised
  // output schema.
  std::string EnvelopeKey;
  std::vector<McpTool> Tools;
  // Runs a tool; always returns an answer object (tool failures are answers).
  std::function<Json(const std::string& name, const Json& arguments)> Call;
  std::function<std::string(const Json& answer)> Summarize;
};

class McpStdioServer {
 public:
  // Raised by dispatch to answer with a JSON-RPC error.
  class RpcException : public ZktError {
   public:
    RpcException(int32_t code, const std::string& message) : ZktError(message), code_(code) {}
    int32_t Code() const { return code_; }

   private:
    int32_t code_;
  };

  // Accepted protocol versions, newest first, and the one answered for any other.
  static const std::vector<std::string>& ProtocolVersions();
  static constexpr std::string_view kDefaultProtocolVersion = "2025-06-18";

  explicit McpStdioServer(McpServerSettings settings) : settings_(std::move(settings)) {}

  // Serves until the input ends and returns 0. A failed write is not caught:
  // it ends the serving with IoError.
  int Run(int input_fd, int output_fd) const;

  // Answers one message; null stands for a missing message (a batch element
  // or a value that is not an object).
  void Handle(const Json* message, int output_fd) const;

  Json Initialize(const Json* params) const;
  Json ToolList() const;
  Json CallTool(const Json* params) const;

  // Writes the message as one compact line and its line feed in one write.
  static void Send(int output_fd, const Json& message);
  // Writes all bytes, waiting when the descriptor is not ready; IoError
  // when the write fails (a closed pipe included).
  static void WriteAll(int output_fd, std::string_view bytes);
  static Json Error(const Json* id, int32_t code, const std::string& message);
  static std::string Serialize(const Json& node) { return SerializeJson(node); }
  static Json Strings(const std::vector<std::string>& values) { return JsonStrings(values); }

  // The short name of an exception's type, without namespace.
  static std::string ShortTypeName(const std::exception& failure);
  // A failure's whole message, also past a U+0000 that what() would stop at.
  static std::string MessageOf(const std::exception& failure);

  const McpServerSettings& Settings() const { return settings_; }

 private:
  void HandleLine(const std::string& line, int output_fd) const;
  Json OutputSchema() const;

  McpServerSettings settings_;
};

}  // namespace tarnik::qor::mcp
