// The search command over an opened input: streams its hits in file order
// on every worker when the pipeline allows, else runs the pipeline and
// writes its result; either way to -out or standard output, with the run's
// summary on standard error.
#pragma once

#include <cstdint>
#include <optional>

#include "cli/cli_invocation.h"
#include "cli/cli_run.h"
#include "cli/gui_handoff.h"
#include "engine/pipeline_stage.h"
#include "investigation/opened_input.h"

namespace tarnik::qor::cli {

class SearchCommand {
 public:
  struct Outcome {
    int Code = 2;
    // A limit cut the result off.
    bool CutOff = false;
    // What the viewer is handed after a run with "-open" written last.
    std::optional<GuiHandoff> Handoff;
  };

  static Outcome SearchAsync(const CliInvocation& invocation, investigation::OpenedInput& opened, const CliRun& run);

  // The run's hit limit: -limit when given (0 = none), else the setting.
  static int32_t HitLimitOf(const CliInvocation& invocation, const CliRun& run);
  // The search to stream, or null when the run must take the pipeline road
  // (always when the configuration turns streaming off).
  static const investigation::GrepStage* CanStream(const CliInvocation& invocation,
                                                   const investigation::OpenedInput& opened, int32_t hit_limit,
                                                   bool for_viewer, bool stream);
  // ceil(total / (16 x workers)), at least 4 MiB: many chunks per worker, so
  // that workers that run slower (a busy core, a chunk rich in hits) leave
  // no long tail of one last chunk while the others idle.
  static int64_t StreamChunkBytesFor(int64_t total_bytes, int32_t workers);
};

}  // namespace tarnik::qor::cli
