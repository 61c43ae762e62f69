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
#include "opening/opened_input.h"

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

  static Outcome SearchAsync(const CliInvocation& invocation, OpenedInput& opened, const CliRun& run);

  // The run's hit limit: -limit when given (0 = none), else the setting.
  static int32_t HitLimitOf(const CliInvocation& invocation, const CliRun& run);
  // The one rule for when a search streams: the search to stream in file
  // order, or null when the run takes the pipeline road. A search streams
  // when it stands first without context lines and is followed only by
  // masks and at most one -format (--csv needs that -format; JSON hit lines
  // stream when the search stands alone), with no hit limit, no viewer to
  // hand the result to, and `stream` (off with ZKQ_NO_STREAM=1). An input
  // whose first search collected its hits while its container was built
  // takes the pipeline road with them instead.
  static const qor::GrepStage* StreamedSearch(const CliInvocation& invocation, int32_t hit_limit, bool stream);
  // The search whose hits the opening collects while it builds the input's
  // container (a first search), or null: the first stage of a search,
  // unless stages follow it and the run streams, which then reads the
  // container once it is built rather than keep hits it would not use.
  static const qor::GrepStage* CollectedWhileBuilding(const CliInvocation& invocation, int32_t hit_limit,
                                                      bool stream);
  // ceil(total / (16 x workers)), at least 4 MiB: many chunks per worker, so
  // that workers that run slower (a busy core, a chunk rich in hits) leave
  // no long tail of one last chunk while the others idle.
  static int64_t StreamChunkBytesFor(int64_t total_bytes, int32_t workers);
};

}  // namespace tarnik::qor::cli
