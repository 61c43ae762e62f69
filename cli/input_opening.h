// What the driver's roads hand the opening of an input: progress reported
// as "zkt: " lines, and whether this command leaves the extra sections of a
// container alone (cat, extract and replace read the text once), and what
// the run's configuration says of opening and building.
#pragma once

#include "app/run_configuration.h"
#include "cli/cli_invocation.h"
#include "cli/cli_run.h"
#include "investigation/input_opener.h"
#include "investigation/run_context.h"

namespace tarnik::qor::cli {

class InputOpening {
 public:
  // Neither collects, merges nor stores extra sections during this run.
  static bool SuppressesExtraSections(const CliInvocation& invocation);
  // Opening and building report progress as "zkt: " lines of the run.
  static investigation::InputOpener::Progress ProgressOf(const CliRun& run);
  // What opening and building take from the command and the configuration.
  static investigation::RunContext ContextOf(const CliInvocation& invocation,
                                             const app::RunConfiguration& configuration);
};

}  // namespace tarnik::qor::cli
