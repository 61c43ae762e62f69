// The open road of search, convert, cat and replace: checks the output,
// opens the input (building its container where needed, the first search
// collecting its hits meanwhile), runs the command over it and, with
// "-open" written last, hands the viewer the result.
#pragma once

#include "cli/cli_invocation.h"
#include "cli/cli_run.h"

namespace tarnik::qor::cli {

class OpenRoad {
 public:
  // The exit code of the command; 2 also when the container could not be
  // saved or the viewer did not start.
  static int RunAsync(const CliInvocation& invocation, const CliRun& run);
};

}  // namespace tarnik::qor::cli
