// What the driver's roads hand the opening of an input: progress reported
// as "zkt: " lines, whether this command leaves the extra sections of a
// container alone (cat, extract and replace read the text once), what the
// run's configuration says of opening and building, and the first search
// stage as the search the opening runs while it builds.
#pragma once

#include <cstdint>
#include <optional>

#include "app/run_configuration.h"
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
  // What opening and building take from the command and the configuration.
  static RunContext ContextOf(const CliInvocation& invocation, const app::RunConfiguration& configuration);
  // The search a container build runs along for the first search stage
  // `grep` (nothing without one), searched as `context` says; `limit` <= 0
  // means no hit limit.
  static std::optional<FirstSearch> FirstSearchOf(const qor::GrepStage* grep, int32_t limit,
                                                  const RunContext& context);
  // The opening of the invocation's file as the user asked for it: progress
  // as "zkt: " lines, no first search, no container path of a convert.
  static OpenRequest RequestOf(const CliInvocation& invocation, const CliRun& run);
};

}  // namespace tarnik::qor::cli
