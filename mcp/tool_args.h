// A validating view of the arguments of one tool call (or of one stage or
// mask object inside them): every refusal names where it happened (the
// message prefix) and ends the call as an answer, never as a protocol error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "mcp/mcp_json.h"
#include "runtime/errors.h"

namespace tarnik::qor::mcp {

// Ends a tool call with a status other than "ok": "invalid_input" or
// "missing_parameters" (then with the names of the missing arguments).
class ToolRefusedError : public ZktError {
 public:
  ToolRefusedError(std::string status, const std::string& message,
                   std::optional<std::vector<std::string>> missing = std::nullopt)
      : ZktError(message), status_(std::move(status)), missing_(std::move(missing)) {}
  const std::string& Status() const { return status_; }
  const std::optional<std::vector<std::string>>& Missing() const { return missing_; }

 private:
  std::string status_;
  std::optional<std::vector<std::string>> missing_;
};

class ToolArgs {
 public:
  // Refuses a member whose name is not allowed (members holding null count
  // as absent). The object must outlive the view.
  ToolArgs(const Json& args, std::string prefix, const std::vector<std::string>& allowed);

  const Json& Args() const { return args_; }
  const std::string& Prefix() const { return prefix_; }

  // A member that is present and not null.
  bool Has(const std::string& name) const;
  std::optional<std::string> Str(const std::string& name) const;
  // A non-empty string; absent or empty is "missing_parameters".
  std::string Required(const std::string& name) const;
  bool Bool(const std::string& name) const;
  // A number without fraction within [min, max] (5.0 counts as 5).
  std::optional<int64_t> Int(const std::string& name, int64_t min, int64_t max) const;
  const Json* Array(const std::string& name) const;
  // An array of non-empty strings.
  std::optional<std::vector<std::string>> Strings(const std::string& name) const;

  // The "invalid_input" refusal with the prefix before the text.
  ToolRefusedError Invalid(const std::string& text) const;

 private:
  const Json* Get(const std::string& name) const;

  const Json& args_;
  std::string prefix_;
};

}  // namespace tarnik::qor::mcp
