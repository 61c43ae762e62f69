// What the driver's roads hand the opening of an input: progress reported
// as "zkt: " lines, and whether this command leaves the extra sections of a
// container alone (cat, extract and replace read the text once).
#pragma once

#include "cli/cli_invocation.h"
#include "cli/cli_run.h"
#include "opening/input_opener.h"
#include "opening/run_context.h"

namespace tarnik::qor::cli {

class InputOpening {
 public:
  // Neither collects, merges nor stores extra sections during this run.
  static bool SuppressesExtraSections(const CliInvocation& invocation);
  // Opening and building report progress as "zkt: " lines of the run.
  static InputOpener::Progress ProgressOf(const CliRun& run);
  static RunContext ContextOf(const CliInvocation& invocation);
};

}  // namespace tarnik::qor::cli
