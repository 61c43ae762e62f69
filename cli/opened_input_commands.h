// The commands other than search that run over an input the open road has
// already opened (its container exists or was built by the opening):
// convert, cat and -replace. Each returns the run's exit code.
#pragma once

#include "cli/cli_invocation.h"
#include "cli/cli_run.h"
#include "opening/opened_input.h"
#include "runtime/errors.h"

namespace tarnik::qor::cli {

class OpenedInputCommands {
 public:
  // Prints the container's path, after copying it to -out when that names
  // another file.
  static int ConvertAsync(const CliInvocation& invocation, const OpenedInput& opened,
                          const CliRun& run);
  // How a convert that could not put its container at the path -out names
  // fails, whether it copied the container there or built it there:
  // "cannot write <path>: <reason of errno `error`>".
  static IoError ConvertOutputError(const std::string& out_path, int error);
  // The whole text as UTF-8, to -out or standard output.
  static int CatAsync(const CliInvocation& invocation, const OpenedInput& opened, const CliRun& run);
  // A copy of the text with every match replaced; 1 when nothing was
  // replaced.
  static int ReplaceAsync(const CliInvocation& invocation, const OpenedInput& opened,
                          const CliRun& run);
};

}  // namespace tarnik::qor::cli
