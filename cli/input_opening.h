// What the driver's roads hand the opening of an input: progress reported
// as "zkt: " lines, whether this command leaves the extra sections of a
// container alone (cat, extract and replace read the text once), and the
// first search stage as the search the opening runs while it builds.
#pragma once

#include <cstdint>
#include <optional>

#include "cli/cli_invocation.h"
#include "cli/cli_run.h"
#include "engine/pipeline_stage.h"
#include "opening/input_opener.h"
#include "opening/open_request.h"
#include "opening/run_context.h"

namespace tarnik::qor::cli {

class InputOpening {
 public:
  // Neither collects, merges nor stores extra sections during this run.
  static bool SuppressesExtraSections(const CliInvocation& invocation);
  // Opening and building report progress as "zkt: " lines of the run.
  static InputOpener::Progress ProgressOf(const CliRun& run);
  static RunContext ContextOf(const CliInvocation& invocation);
  // The search a container build runs along for the first search stage
  // `grep` (nothing without one); `limit` <= 0 means no hit limit.
  static std::optional<FirstSearch> FirstSearchOf(const qor::GrepStage* grep, int32_t limit);
  // The opening of the invocation's file as the user asked for it: progress
  // as "zkt: " lines, no first search, no container path of a convert.
  static OpenRequest RequestOf(const CliInvocation& invocation, const CliRun& run);
};

}  // namespace tarnik::qor::cli
