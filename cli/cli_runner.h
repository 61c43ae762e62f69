// The driver of one run of zkt: hands `zkt mcp` to the agent server, parses
// the command line, dispatches the command to its road or small command,
// and maps every failure to one "zkt: " line and an exit code. Stateless: a
// run travels in its arguments.
#pragma once

#include <exception>
#include <string>
#include <vector>

#include "cli/cli_environment.h"
#include "runtime/cancellation.h"

namespace tarnik::qor::cli {

class CliRunner {
 public:
  // The exit code: 0 found / done, 1 nothing found, 2 any error.
  static int RunAsync(const std::vector<std::string>& args, const CliEnvironment& environment,
                      const CancellationToken& cancel);
  // Installs the last-resort out-of-memory hook; once, before the run.
  static void GuardOutOfMemory(bool japanese);
  static bool IsOutOfMemory(const std::exception_ptr& failure);
};

}  // namespace tarnik::qor::cli
