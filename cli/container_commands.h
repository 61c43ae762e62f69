// The commands that work on a container by its name without opening the
// input for a search: -extract (the source back out), --info (what a
// container holds) and --build-extra (its extra sections now). Each returns
// the run's exit code.
#pragma once

#include <string>

#include "cli/cli_invocation.h"
#include "cli/cli_run.h"

namespace tarnik::qor::cli {

class ContainerCommands {
 public:
  // Writes the container's source back, compressed anew by the output's
  // extension; a note first when the source kind cannot be rebuilt.
  static int ExtractAsync(const CliInvocation& invocation, const CliRun& run);
  // The report of the target's container on standard output; 2 when there
  // is no container or it records no provenance.
  static int InfoAsync(const std::string& file, const CliRun& run);
  // 0 when the sections were written, 1 when not, 2 without a container.
  static int BuildExtraAsync(const CliInvocation& invocation, const CliRun& run);
};

}  // namespace tarnik::qor::cli
